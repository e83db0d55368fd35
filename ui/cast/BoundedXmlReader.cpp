/*
 * Feeds the stored body to QXmlStreamReader in 16 KiB pieces, and only when the parser runs dry.
 * Each readNext counts tokens and tracks element depth; passing either bound sets overrun, so
 * atEnd turns true and every later read returns Invalid. readElementText reads through readNext,
 * so its tokens count against the same bounds.
 */
#include "ui/cast/BoundedXmlReader.h"

#include <algorithm>

namespace kvr::ui::cast {

namespace {

// What the parser is given at a time: far more than any answer or description it is meant for.
constexpr qsizetype kPiece = 16384;

} // namespace

BoundedXmlReader::BoundedXmlReader(const QByteArray& body, int maxDepth, int maxTokens)
    : body_(body)
    , maxDepth_(maxDepth)
    , maxTokens_(maxTokens)
{
}

bool BoundedXmlReader::wantsMore() const
{
    // Before the first piece nothing has been given; later, only a premature-end error means more
    // data can help, since any other error is final.
    return given_ < body_.size() && (given_ == 0 || xml_.error() == QXmlStreamReader::PrematureEndOfDocumentError);
}

bool BoundedXmlReader::atEnd() const
{
    return overrun_ || ((xml_.atEnd() || xml_.hasError()) && !wantsMore());
}

QXmlStreamReader::TokenType BoundedXmlReader::readNext()
{
    if (atEnd())
        return QXmlStreamReader::Invalid;
    QXmlStreamReader::TokenType token = xml_.readNext();
    // Invalid here may just mean the parser ran out of data, so more pieces are added until a
    // token comes or the body is used up.
    while (token == QXmlStreamReader::Invalid && wantsMore()) {
        const qsizetype piece = std::min(kPiece, body_.size() - given_);
        xml_.addData(body_.mid(given_, piece));
        given_ += piece;
        token = xml_.readNext();
    }
    if (token == QXmlStreamReader::StartElement)
        ++depth_;
    else if (token == QXmlStreamReader::EndElement)
        --depth_;
    // The token that crosses a bound is never returned: with maxDepth 2, a third nested
    // StartElement makes depth 3 and yields Invalid.
    if (++tokens_ > maxTokens_ || depth_ > maxDepth_) {
        overrun_ = true;
        return QXmlStreamReader::Invalid;
    }
    return token;
}

QString BoundedXmlReader::readElementText(bool skipChildren)
{
    QString text;
    int nested = 0;
    while (!atEnd()) {
        switch (readNext()) {
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            // While skipping children, only text at nesting level 0 belongs to the element itself.
            if (nested == 0)
                text += xml_.text();
            break;
        case QXmlStreamReader::StartElement:
            if (!skipChildren) {
                xml_.raiseError(QStringLiteral("Expected character data."));
                return text;
            }
            ++nested;
            break;
        case QXmlStreamReader::EndElement:
            // An EndElement at level 0 closes the element whose text is being read.
            if (nested == 0)
                return text;
            --nested;
            break;
        default:
            break;
        }
    }
    return text;
}

} // namespace kvr::ui::cast
