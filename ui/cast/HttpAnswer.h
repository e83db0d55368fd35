#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

namespace kvr::ui::cast {

// One HTTP/1.x answer, read as its bytes come off the wire: the status line and headers, then the body as its
// framing says (Content-Length, chunks, or the end of the connection). Whether the answer is whole is judged from
// the bytes themselves: a body shorter than its Content-Length, or chunks without their last one, is not whole,
// however the connection ended. Every byte received counts against a bound, and nothing past the bound is kept,
// so what a peer sends costs at most the bound in memory and one pass over it in time. Interim answers (100, 102,
// 103) are skipped. GUI thread only, like everything of a controller; no I/O of its own.
class HttpAnswer {
public:
    enum class Progress {
        Head, // the status line and headers are still coming
        Body, // the head is in, the body is still coming
        Whole, // the answer ended as its framing says
        TooLarge, // more bytes than the bound came before the answer ended, or the answer announced more
        Malformed, // no HTTP answer, or a framing that cannot be read (kept as the bytes that came)
    };

    // maxBytes: the most bytes the answer may take on the wire, head and framing included. headRequest: the
    // answer to a HEAD request, which has no body whatever its headers say.
    explicit HttpAnswer(qint64 maxBytes, bool headRequest = false);

    // Takes the next bytes received; does nothing once the answer has ended one way or the other.
    void feed(QByteArrayView bytes);
    // The peer has closed the connection: a body framed by the end of the connection is whole now; any other
    // answer still coming stays as it is, cut off.
    void closed();

    Progress progress() const { return progress_; }
    bool ended() const { return progress_ != Progress::Head && progress_ != Progress::Body; }
    bool whole() const { return progress_ == Progress::Whole; }
    // The final status line and headers are in: status, reason and headers hold.
    bool headRead() const { return status_ != 0; }
    int status() const { return status_; }
    const QByteArray& reason() const { return reason_; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return headers_; }
    // The first header of that name (any case), trimmed; empty when there is none.
    QByteArray header(QByteArrayView name) const;
    // The body as far as it came, chunk framing taken off.
    const QByteArray& body() const { return body_; }
    // Bytes taken off the wire.
    qint64 received() const { return received_; }
    // The body's Content-Length; -1 without one, and for a chunked body.
    qint64 announcedLength() const { return announced_; }
    qint64 maxBytes() const { return maxBytes_; }

private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class Step { StatusLine, HeaderLines, LengthBody, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose };

    // The next whole line (without its line end) at pos_, moving past it; false while it is still coming.
    bool nextLine(QByteArrayView& line);
    void parse();
    bool readStatusLine(QByteArrayView line);
    void readHeaderLine(QByteArrayView line);
    // The head is in: skips an interim answer, or chooses the body's framing.
    void headEnded();
    void takeBody(qint64 count);
    void fail(Progress why) { progress_ = why; }

    qint64 maxBytes_;
    bool headRequest_;
    Progress progress_ = Progress::Head;
    Step step_ = Step::StatusLine;
    // Bytes received and not yet read, from pos_ on; lineScan_: where the search for the next line end goes on.
    QByteArray pending_;
    qsizetype pos_ = 0;
    qsizetype lineScan_ = 0;
    qint64 received_ = 0;

    int status_ = 0;
    // Of the head being read (an interim one's are dropped).
    int headStatus_ = 0;
    QByteArray reason_;
    QList<QPair<QByteArray, QByteArray>> headers_;
    qint64 announced_ = -1;
    // What is left of the Content-Length body, or of the chunk being read.
    qint64 left_ = 0;
    QByteArray body_;
};

} // namespace kvr::ui::cast
