#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QXmlStreamReader>

namespace kvr::ui::cast {

// Reads XML a receiver sent (an answer, a description) within bounds on what it may cost the window's thread: no
// deeper than maxDepth elements and no more than maxTokens tokens, and the body handed to the parser a piece at a
// time, as far as it is read. QXmlStreamReader keeps a record of every element still open and decodes all it is
// given at once, so an answer of nested tags costs it some 60 MB and half a second per MB, and one of tiny
// elements side by side a tenth of a second per MB. Past a bound the reading ends as at an XML error: what was read
// before still counts.
class BoundedXmlReader {
public:
    BoundedXmlReader(const QByteArray& body, int maxDepth, int maxTokens);

    // The end of the document, an XML error or a bound reached.
    bool atEnd() const;
    // The next token; Invalid once atEnd.
    QXmlStreamReader::TokenType readNext();
    QStringView name() const { return xml_.name(); }
    // The text of the element just started, read to its end. skipChildren: the text of child elements is left
    // out; else a child element ends the reading, as an XML error would, and the text read so far is returned.
    QString readElementText(bool skipChildren);

private:
    // The parser has read all it was given, and more of the body is left.
    bool wantsMore() const;

    const QByteArray body_;
    qsizetype given_ = 0;
    QXmlStreamReader xml_;
    const int maxDepth_;
    const int maxTokens_;
    int depth_ = 0;
    int tokens_ = 0;
    bool overrun_ = false;
};

} // namespace kvr::ui::cast
