#include "ui/library/SearchRow.h"

#include "ui/library/Statement.h"
#include "ui/library/Transaction.h"

#include <QByteArray>

namespace kvr::ui::library::searchRow {

const char* readSql()
{
    static const QByteArray text = QByteArray(selectSql) + " WHERE i.id = ?1";
    return text.constData();
}

bool write(Transaction& tx, Statement& drop, Statement& read, Statement& insert, qint64 id)
{
    drop.reset();
    drop.bindInt64(1, id);
    if (!tx.run(drop))
        return false;
    // Read first and inserted as values: an INSERT ... SELECT into the full-text table runs with a statement
    // journal, and at the end of every such statement the table writes out what it holds in memory, a small
    // index segment (later merged) for every item.
    read.reset();
    read.bindInt64(1, id);
    if (!tx.fetch(read)) {
        read.reset();
        return tx.ok();
    }
    insert.reset();
    for (int column = 0; column < 9; ++column)
        insert.bindColumn(column + 1, read, column);
    read.reset();
    return tx.run(insert);
}

} // namespace kvr::ui::library::searchRow
