#pragma once

#include <QtGlobal>

namespace kvr::ui::library {

class Statement;
class Transaction;

// The full-text row of one item, as every writer of the index makes it: the title; the artist, album artist
// and show in one column (so that "show:" searches it); the album, composer and genre; the tags as one
// blank-separated text; the comment; and the uri as the path.
namespace searchRow {

// The row's values as read from the items view, for every item the view's WHERE keeps ("i" is the view).
inline constexpr const char* selectSql
    = "SELECT i.id, i.title, IFNULL(i.artist,'') || ' ' || IFNULL(i.album_artist,'') || ' ' || IFNULL(i.show,''), "
      "i.album, i.composer, i.genre, (SELECT group_concat(tag, ' ') FROM source_tags WHERE source_id = i.id), "
      "i.comment, i.uri FROM items i";
// The statements write() takes, prepared from these texts (a writer may keep them from item to item).
inline constexpr const char* dropSql = "DELETE FROM search WHERE rowid = ?1";
// selectSql for one item, ?1 (a text that lives as long as the program).
const char* readSql();
inline constexpr const char* insertSql = "INSERT INTO search(rowid, title, artist, album, composer, genre, tags, "
                                         "comment, path) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Replaces the item's row inside tx. A read that fails fails tx, as a failed write does, so that no item is
// committed without its row; an id the view does not hold is left without one. False when tx failed.
bool write(Transaction& tx, Statement& drop, Statement& read, Statement& insert, qint64 id);

} // namespace searchRow

} // namespace kvr::ui::library
