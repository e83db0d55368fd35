// A library of 100,000 items for the backup benchmarks, and the measure of the window's thread while a backup
// runs.
#pragma once

#include "ui/library/Database.h"
#include "ui/library/Library.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace kvr::bench {

// Builds, through the real schema, a synthetic library of 100,000 items (or items) at path: one in ten a video,
// 3,000 artists, 10,000 albums, 40 genres, the search rows made as the scanner makes them, a tenth of the items
// played and rated.
inline bool buildSyntheticLibrary(const QString& path, int items = 100000)
{
    kvr::ui::library::Database db;
    if (!db.open(path) || !db.ensureSchema())
        return false;
    return db.exec(QString::fromLatin1(R"sql(BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO artists(name) SELECT 'Artist ' || i || ' ' || hex(randomblob(3)) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO genres(name) SELECT 'Genre ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO albums(title, primary_artist_id, year) SELECT 'Album ' || i || ' ' || hex(randomblob(4)), 1 + i % 3000,
  1960 + i % 60 FROM n;
INSERT INTO library_folders(path) VALUES('/home/user/Music'), ('/home/user/Videos');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @items@)
INSERT INTO sources(uri, folder_id, content_hash, size_bytes, mtime, kind, duration_us, format, primary_codec,
  audio_codec, bitrate, sample_rate, channels, width, height, fps, cover_key, available, date_added, date_modified,
  last_scanned, extra_json)
SELECT CASE WHEN i % 10 = 0 THEN '/home/user/Videos/Show ' || (i % 300) || '/Episode ' || i || '.mkv'
            ELSE '/home/user/Music/Artist ' || (i % 3000) || '/Album ' || (i % 10000) || '/' || printf('%02d', i % 14)
                 || ' Track ' || i || '.flac' END,
  1 + (i % 10 = 0), (4000000 + i) || '-' || lower(hex(randomblob(8))), 4000000 + i * 37, 1700000000 + i,
  CASE WHEN i % 10 = 0 THEN 'video' ELSE 'audio' END, 180000000 + i * 1000,
  CASE WHEN i % 10 = 0 THEN 'matroska,webm' ELSE 'flac' END, CASE WHEN i % 10 = 0 THEN 'h264' ELSE 'flac' END,
  CASE WHEN i % 10 = 0 THEN 'aac' ELSE 'flac' END, 900000, 44100, 2, (i % 10 = 0) * 1920, (i % 10 = 0) * 1080,
  (i % 10 = 0) * 23.976, 'e' || (4000000 + i) || '-' || lower(hex(randomblob(8))), 1, 1700000000 + i,
  1700000000 + i, 1700000000 + i,
  '{"encoder":"Lavf59.27.100","replaygain_track_peak":"0.98' || (i % 100) || '","musicbrainz_trackid":"'
    || lower(hex(randomblob(16))) || '"}'
FROM n;
INSERT INTO tracks(source_id, title, artist_id, album_artist_id, album_id, track_number, disc_number, year,
  genre_id, composer, rg_track, rg_album)
SELECT id, 'Track ' || id || ' ' || hex(randomblob(5)), 1 + id % 3000, 1 + id % 3000, 1 + id % 10000, id % 14,
  1, 1960 + id % 60, 1 + id % 40, CASE WHEN id % 7 = 0 THEN 'Composer ' || (id % 500) END, -6.5, -7.1
FROM sources WHERE kind = 'audio';
INSERT INTO track_artists(track_source_id, artist_id, role) SELECT source_id, artist_id, 'performer' FROM tracks;
INSERT INTO videos(source_id, title, year, season, episode, category, genre_id)
SELECT id, 'Episode ' || id, 2000 + id % 20, 1 + id % 5, 1 + id % 20, 'episode', 1 + id % 40
FROM sources WHERE kind = 'video';
INSERT INTO play_stats(source_id, play_count, last_played, total_play_time_us)
SELECT id, 1 + id % 30, 1700000000 + id, id * 1000000 FROM sources WHERE id % 10 = 3;
INSERT INTO source_ratings(source_id, rating) SELECT id, 20 * (1 + id % 5) FROM sources WHERE id % 10 = 7;
INSERT INTO search(rowid, title, artist, album, composer, genre, tags, comment, path)
SELECT i.id, i.title, IFNULL(i.artist,'') || ' ' || IFNULL(i.album_artist,'') || ' ' || IFNULL(i.show,''),
  i.album, i.composer, i.genre, NULL, i.comment, i.uri FROM items i;
COMMIT;)sql")
                       .replace(QLatin1String("@items@"), QString::number(items))
                       .toUtf8()
                       .constData());
}

// What the window's thread saw of one stretch: the longest gap between the ticks of a 16 ms timer on it, and
// how long the stretch took.
struct WindowGaps {
    qint64 worstMs = 0;
    double wallMs = 0;
};

// Runs an event loop with the timer on it; begin(loop), called at the loop's first turn, arranges its end.
inline WindowGaps watchWindow(const std::function<void(QEventLoop&)>& begin)
{
    WindowGaps gaps;
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(16);
    QObject::connect(&ticks, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.elapsed();
        gaps.worstMs = std::max(gaps.worstMs, now - last);
        last = now;
    });
    QTimer::singleShot(0, &loop, [&] {
        clock.start();
        ticks.start();
        begin(loop);
    });
    loop.exec();
    gaps.wallMs = double(clock.nsecsElapsed()) / 1e6;
    // The stretch from the last tick to the end counts too.
    gaps.worstMs = std::max(gaps.worstMs, clock.elapsed() - last);
    return gaps;
}

// Until library reports the end of the backup start() begins (false: none began).
template <typename Start> WindowGaps watchBackup(kvr::ui::library::Library& library, Start start)
{
    return watchWindow([&](QEventLoop& loop) {
        QObject::connect(&library, &kvr::ui::library::Library::backupFinished, &loop, &QEventLoop::quit);
        if (!start())
            loop.quit();
    });
}

// The anchor: the same timer on an idle loop for as long.
inline WindowGaps watchIdle(int ms)
{
    return watchWindow([ms](QEventLoop& loop) { QTimer::singleShot(ms, &loop, &QEventLoop::quit); });
}

} // namespace kvr::bench
