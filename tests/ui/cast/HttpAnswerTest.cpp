/*
 * Tests HttpAnswer by feeding it raw answer bytes, sometimes followed by closed(), and then
 * checking progress(), status(), body() and received(). The first test runs a table of framings
 * (Content-Length, chunked, until close, interim 100, 204, malformed heads) both in one feed and a
 * byte at a time. The second test checks that an HttpAnswer built with a bound ends as TooLarge
 * and keeps no more than that bound. It also checks that further bytes or a close leave that state
 * unchanged.
 */
#include "tests/ui/GTestQtPrinters.h"
#include "ui/cast/HttpAnswer.h"

#include <gtest/gtest.h>

using kvr::ui::cast::HttpAnswer;
using Progress = HttpAnswer::Progress;

namespace {

// Gives each Progress a readable name so that a failed EXPECT_STREQ prints words rather than an
// enum's number.
const char* name(Progress progress)
{
    switch (progress) {
    case Progress::Head:
        return "head";
    case Progress::Body:
        return "body";
    case Progress::Whole:
        return "whole";
    case Progress::TooLarge:
        return "too large";
    case Progress::Malformed:
        return "malformed";
    }
    // Reached only for a value outside the five enumerators, because each case above returns.
    return "?";
}

} // namespace

// Whether an answer is whole is read from its own bytes, never from how its connection ended; every case is fed
// in one piece and a byte at a time, and gives the same either way.
TEST(HttpAnswer, IsWholeOnlyWhenItsFramingSaysSo)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        bool closed; // the peer closed the connection after these bytes
        Progress progress;
        // 0 where no status line was read, as in "closed before the head ended" and "not HTTP".
        int status;
        QByteArray body;
    };
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const Case cases[] = {
        { "length, whole", ok + "Content-Length: 5\r\n\r\nhello", false, Progress::Whole, 200, "hello" },
        { "length, extra bytes after it are not body", ok + "Content-Length: 2\r\n\r\nhello", false, Progress::Whole,
            200, "he" },
        { "length, cut and closed", ok + "Content-Length: 50\r\n\r\nabc", true, Progress::Body, 200, "abc" },
        { "length, cut and kept open", ok + "Content-Length: 50\r\n\r\nabc", false, Progress::Body, 200, "abc" },
        { "length 0", ok + "Content-Length: 0\r\n\r\n", false, Progress::Whole, 200, "" },
        { "chunked, whole", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n",
            false, Progress::Whole, 200, "abcde" },
        { "chunked, cut inside a chunk and closed", ok + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", true,
            Progress::Body, 200, "abc" },
        { "chunked, without its last chunk and closed", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true,
            Progress::Body, 200, "abc" },
        { "chunked, last chunk without the blank line", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n",
            true, Progress::Body, 200, "abc" },
        { "chunked decides over a length",
            ok + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false, Progress::Whole,
            200, "ab" },
        { "no length, ends with the connection", ok + "\r\nall of it", true, Progress::Whole, 200, "all of it" },
        { "no length, still open", ok + "\r\nall of it", false, Progress::Body, 200, "all of it" },
        { "bare line feeds, no reason", "HTTP/1.0 199\nContent-Length: 0\n\n", false, Progress::Whole, 199, "" },
        { "interim 100 first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 1\r\n\r\nx", false,
            Progress::Whole, 200, "x" },
        { "204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, Progress::Whole, 204, "" },
        { "closed before the head ended", ok + "Content-Length: 1\r\n", true, Progress::Head, 0, "" },
        { "not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, Progress::Malformed, 0, "" },
        { "lengths that disagree", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, Progress::Malformed,
            200, "" },
        { "a length that is no number", ok + "Content-Length: -1\r\n\r\n", false, Progress::Malformed, 200, "" },
        { "a chunk size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, Progress::Malformed,
            200, "" },
    };
    for (const Case& c : cases) {
        // Each case runs twice, so the expected result must not depend on where the feeds split
        // the bytes.
        for (const bool piecewise : { false, true }) {
            SCOPED_TRACE(std::string(c.what) + (piecewise ? ", a byte at a time" : ", at once"));
            // A bound of 1 << 20 (1048576 bytes) is far above every case here, so none of them can
            // end as TooLarge.
            HttpAnswer answer(1 << 20);
            if (piecewise) {
                for (const char byte : c.bytes)
                    answer.feed(QByteArrayView(&byte, 1));
            } else {
                answer.feed(c.bytes);
            }
            // closed() comes after every byte has been fed: "no length, ends with the connection"
            // becomes Whole only at this call, while its open twin stays at Body.
            if (c.closed)
                answer.closed();
            EXPECT_STREQ(name(answer.progress()), name(c.progress));
            EXPECT_EQ(answer.status(), c.status);
            EXPECT_EQ(answer.body(), c.body);
            // Only an upper limit is checked: in "extra bytes after it" the bytes after "he" may
            // be left uncounted.
            EXPECT_LE(answer.received(), c.bytes.size());
        }
    }
}

// Nothing past the bound is kept: an answer that announces more fails at its head, one that runs past it fails
// with the bytes that took it there, and what it kept is no more than the bound.
TEST(HttpAnswer, KeepsNothingPastItsBound)
{
    // Each bound case is sized one past this value: a Content-Length of 4097 and a chunk size of
    // hex 1001, which is also 4097.
    constexpr qint64 kBound = 4096;
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* what;
        QByteArray head;
        QByteArray filler; // sent after the head, again and again
    };
    const Case cases[] = {
        { "a length above the bound", ok + "Content-Length: 4097\r\n\r\n", "x" },
        { "a chunk above the bound", ok + "Transfer-Encoding: chunked\r\n\r\n1001\r\n", "x" },
        { "small chunks without end", ok + "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n" },
        { "a body without a length", ok + "\r\n", "x" },
        { "a header without end", ok + "X-Pad: ", "a" },
        { "a chunk size line without end", ok + "Transfer-Encoding: chunked\r\n\r\n", "0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer answer(kBound);
        answer.feed(c.head);
        // The 10000-feed cap stops the loop even if the answer never ends, and 10000 one-byte
        // fillers already run well past 4096.
        for (int i = 0; i < 10000 && !answer.ended(); ++i)
            answer.feed(c.filler);
        EXPECT_STREQ(name(answer.progress()), name(Progress::TooLarge));
        // Both what was counted and the body kept must stay within the bound, even in cases that
        // end while reading the head or a chunk-size line.
        EXPECT_LE(answer.received(), kBound);
        EXPECT_LE(answer.body().size(), kBound);
        // Later bytes change nothing.
        answer.feed("more");
        // Neither the extra feed nor a close may move the answer out of TooLarge once it has ended
        // there.
        answer.closed();
        EXPECT_STREQ(name(answer.progress()), name(Progress::TooLarge));
    }
    // An answer that fits within the bound, with more after it, is whole.
    HttpAnswer fits(kBound);
    // The 8192 bytes of 'x' come after a complete three-byte body, so they lie outside the
    // answer's framing and must not count toward the bound.
    fits.feed(ok + "Content-Length: 3\r\n\r\nabc" + QByteArray(2 * kBound, 'x'));
    EXPECT_TRUE(fits.whole());
    EXPECT_EQ(fits.body(), "abc");
}
