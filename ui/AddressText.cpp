#include "ui/AddressText.h"

#include "engine/AddressRedaction.h"
#include "ui/bridge/PlaylistFiles.h"

#include <QByteArray>
#include <QDir>
#include <QStringDecoder>

namespace kvr::ui {

namespace {

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// A decoded piece is shown only when it is readable text: valid UTF-8 without control or format characters
// (a line break, a right-to-left override), which would hide or reorder what follows.
bool readable(const QString& text)
{
    for (const QChar c : text) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return false;
    }
    return true;
}

// Each run of "%XX" escapes becomes the text its bytes spell; a run that spells no readable text stays as
// it was written.
QString decodedEscapes(const QString& text)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        QByteArray bytes;
        qsizetype end = i;
        while (end + 2 < text.size() && text[end] == u'%' && hexValue(text[end + 1]) >= 0
            && hexValue(text[end + 2]) >= 0) {
            bytes.append(char(hexValue(text[end + 1]) * 16 + hexValue(text[end + 2])));
            end += 3;
        }
        if (bytes.isEmpty()) {
            out.append(text[i]);
            ++i;
            continue;
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString piece = utf8.decode(bytes);
        out.append(!utf8.hasError() && readable(piece) ? piece : text.mid(i, end - i));
        i = end;
    }
    return out;
}

} // namespace

QString displayAddress(const QString& entry)
{
    if (!isNetworkUrl(entry))
        return QDir::toNativeSeparators(entry);
    // The credentials go first, on the address as written: decoded, an escaped "@" or "/" would move the
    // boundaries the rule reads.
    return decodedEscapes(QString::fromStdString(kvr::engine::redactAddress(entry.toStdString())));
}

} // namespace kvr::ui
