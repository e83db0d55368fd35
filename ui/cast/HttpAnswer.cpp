#include "ui/cast/HttpAnswer.h"

#include <algorithm>

namespace kvr::ui::cast {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// A decimal length: digits only, and few enough that no sum with it overflows; -1 for anything else.
qint64 decimalLength(QByteArrayView text)
{
    text = trimmed(text);
    if (text.isEmpty() || text.size() > 15)
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

HttpAnswer::HttpAnswer(qint64 maxBytes, bool headRequest)
    : maxBytes_(maxBytes)
    , headRequest_(headRequest)
{
}

QByteArray HttpAnswer::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers_)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

void HttpAnswer::feed(QByteArrayView bytes)
{
    if (ended())
        return;
    // Nothing past the bound is kept, nor read: an answer that has not ended within it is too large.
    const qsizetype taken = static_cast<qsizetype>(std::min<qint64>(bytes.size(), maxBytes_ - received_));
    received_ += taken;
    pending_.append(bytes.first(taken));
    parse();
    if (!ended() && taken < bytes.size())
        fail(Progress::TooLarge);
    if (pos_ > 0) {
        pending_.remove(0, pos_);
        lineScan_ -= pos_;
        pos_ = 0;
    }
}

void HttpAnswer::closed()
{
    if (progress_ == Progress::Body && step_ == Step::UntilClose)
        progress_ = Progress::Whole;
}

bool HttpAnswer::nextLine(QByteArrayView& line)
{
    const qsizetype end = pending_.indexOf('\n', std::max(pos_, lineScan_));
    if (end < 0) {
        // The search goes on from here with the next bytes, so a line that never ends is scanned once.
        lineScan_ = pending_.size();
        return false;
    }
    line = QByteArrayView(pending_).sliced(pos_, end - pos_);
    if (line.endsWith('\r'))
        line.chop(1);
    pos_ = end + 1;
    lineScan_ = pos_;
    return true;
}

void HttpAnswer::takeBody(qint64 count)
{
    body_.append(QByteArrayView(pending_).sliced(pos_, static_cast<qsizetype>(count)));
    pos_ += static_cast<qsizetype>(count);
}

void HttpAnswer::parse()
{
    QByteArrayView line;
    while (!ended()) {
        const qint64 available = pending_.size() - pos_;
        switch (step_) {
        case Step::StatusLine:
            if (!nextLine(line))
                return;
            // A stray line end before an answer (after an interim one) is no answer yet.
            if (line.isEmpty())
                break;
            if (!readStatusLine(line))
                return fail(Progress::Malformed);
            step_ = Step::HeaderLines;
            break;
        case Step::HeaderLines:
            if (!nextLine(line))
                return;
            if (line.isEmpty())
                headEnded();
            else
                readHeaderLine(line);
            break;
        case Step::LengthBody:
        case Step::ChunkData: {
            const qint64 count = std::min(left_, available);
            takeBody(count);
            left_ -= count;
            if (left_ > 0)
                return;
            if (step_ == Step::LengthBody)
                progress_ = Progress::Whole;
            else
                step_ = Step::ChunkEnd;
            break;
        }
        case Step::ChunkSize: {
            if (!nextLine(line))
                return;
            // The size in hexadecimal, then perhaps extensions after a semicolon, which say nothing to us.
            const qsizetype semicolon = line.indexOf(';');
            const QByteArrayView digits = trimmed(semicolon < 0 ? line : line.first(semicolon));
            if (digits.isEmpty() || digits.size() > 15)
                return fail(Progress::Malformed);
            qint64 size = 0;
            for (const char c : digits) {
                const int value = hexValue(c);
                if (value < 0)
                    return fail(Progress::Malformed);
                size = size * 16 + value;
            }
            // A chunk that cannot fit is too large before its first byte.
            if (size > maxBytes_ - (received_ - (pending_.size() - pos_)))
                return fail(Progress::TooLarge);
            left_ = size;
            step_ = size == 0 ? Step::Trailer : Step::ChunkData;
            break;
        }
        case Step::ChunkEnd:
            if (!nextLine(line))
                return;
            if (!line.isEmpty())
                return fail(Progress::Malformed);
            step_ = Step::ChunkSize;
            break;
        case Step::Trailer:
            if (!nextLine(line))
                return;
            // Trailer fields are not kept; the empty line ends the answer.
            if (line.isEmpty())
                progress_ = Progress::Whole;
            break;
        case Step::UntilClose:
            takeBody(available);
            return;
        }
    }
}

bool HttpAnswer::readStatusLine(QByteArrayView line)
{
    // HTTP/x.y SP 3DIGIT [SP reason]
    if (!line.startsWith("HTTP/"))
        return false;
    const qsizetype space = line.indexOf(' ');
    if (space < 0)
        return false;
    QByteArrayView rest = line.sliced(space + 1);
    while (rest.startsWith(' '))
        rest = rest.sliced(1);
    if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])
        || (rest.size() > 3 && rest[3] != ' '))
        return false;
    const int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    if (status < 100 || status > 599)
        return false;
    headStatus_ = status;
    reason_ = trimmed(rest.sliced(3)).toByteArray();
    headers_.clear();
    return true;
}

void HttpAnswer::readHeaderLine(QByteArrayView line)
{
    // A line that begins with white space goes on with the header before it.
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.isEmpty()) {
        headers_.last().second += ' ' + trimmed(line).toByteArray();
        return;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return;
    headers_.append({ trimmed(line.first(colon)).toByteArray(), trimmed(line.sliced(colon + 1)).toByteArray() });
}

void HttpAnswer::headEnded()
{
    // An interim answer says the final one is still to come.
    if (headStatus_ == 100 || headStatus_ == 102 || headStatus_ == 103) {
        headStatus_ = 0;
        reason_.clear();
        headers_.clear();
        step_ = Step::StatusLine;
        return;
    }
    status_ = headStatus_;
    progress_ = Progress::Body;
    if (headRequest_ || status_ < 200 || status_ == 204 || status_ == 304) {
        progress_ = Progress::Whole;
        return;
    }

    QByteArray codings;
    QList<qint64> lengths;
    bool badLength = false;
    for (const auto& [name, value] : headers_) {
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            codings += ',' + value;
        } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            for (const QByteArray& part : value.split(',')) {
                const qint64 length = decimalLength(part);
                badLength = badLength || length < 0;
                lengths.append(length);
            }
        }
    }
    // A transfer coding decides over any length: chunked when it is the last one, else the body runs to the end
    // of the connection.
    if (!codings.isEmpty()) {
        const bool chunked = trimmed(codings.split(',').constLast()).compare("chunked", Qt::CaseInsensitive) == 0;
        step_ = chunked ? Step::ChunkSize : Step::UntilClose;
        return;
    }
    if (lengths.isEmpty()) {
        step_ = Step::UntilClose;
        return;
    }
    // Lengths that disagree leave no way to tell where the answer ends.
    if (badLength || std::any_of(lengths.cbegin(), lengths.cend(), [&](qint64 l) { return l != lengths.first(); }))
        return fail(Progress::Malformed);
    announced_ = lengths.first();
    const qint64 consumed = received_ - (pending_.size() - pos_);
    if (announced_ > maxBytes_ - consumed)
        return fail(Progress::TooLarge);
    left_ = announced_;
    step_ = Step::LengthBody;
    if (left_ == 0)
        progress_ = Progress::Whole;
}

} // namespace kvr::ui::cast
