// The check that the list keys stored beside each source are what the items view gives.
#pragma once

#include "ui/library/Database.h"
#include "ui/library/Statement.h"

#include <QString>
#include <QStringList>

namespace kvr::test::library {

// Rows of the items view that the stored keys do not give exactly (value and storage class), and the other
// way round; 0 when every list read from the keys is the list the view would give.
inline qint64 keysDifferingFromView(kvr::ui::library::Database& db)
{
    const QString columns = QStringLiteral(
        "id, uri, kind, available, duration_us, format, primary_codec, audio_codec, bitrate, sample_rate, channels, "
        "width, height, fps, date_added, folder_id, low_confidence, size_bytes, cover_key, title, artist, "
        "album_artist, album, year, genre, composer, track_number, disc_number, show, season, episode, category, "
        "play_count, last_played, rating");
    QStringList typed;
    for (const QString& column : columns.split(QStringLiteral(", ")))
        typed << column << QStringLiteral("typeof(%1)").arg(column);
    const QString select = QStringLiteral("SELECT %1 FROM %2").arg(typed.join(QStringLiteral(", ")));
    kvr::ui::library::Statement count = db.prepare(
        QStringLiteral("SELECT (SELECT COUNT(*) FROM (%1 EXCEPT %2)) + (SELECT COUNT(*) "
                       "FROM (%2 EXCEPT %1))")
            .arg(select.arg(QStringLiteral("items")), select.arg(kvr::ui::library::Database::keyedItems())));
    return count.next() ? count.columnInt64(0) : -1;
}

} // namespace kvr::test::library
