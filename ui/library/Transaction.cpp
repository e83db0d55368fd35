/*
 * Runs a write transaction with two pieces of state: open_, set by a successful BEGIN and cleared
 * by commit() or rollback(), and failedSql_, null until the first failing step records its SQL and
 * message through fail(). exec(), run() and fetch() check ok() first, so after one failure no
 * further step runs, and rollback() logs the recorded failure once.
 */
#include "ui/library/Transaction.h"

#include "ui/library/Database.h"
#include "ui/library/Statement.h"

#include <QDebug>

#include <sqlite3.h>

namespace kvr::ui::library {

Transaction::Transaction(Database& db)
    : db_(db)
{
    // When BEGIN fails open_ stays false, so ok() is false and every step and commit() returns
    // false without running anything.
    open_ = db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    rollback();
}

bool Transaction::exec(const char* sql)
{
    if (!ok())
        return false;
    if (db_.exec(sql))
        return true;
    fail(QByteArray(sql), sqlite3_errmsg(db_.handle()));
    return false;
}

bool Transaction::run(Statement& statement)
{
    if (!ok())
        return false;
    if (statement.runToEnd(false))
        return true;
    fail(statement.isValid() ? statement.sql() : QByteArray("(statement not prepared)"), sqlite3_errmsg(db_.handle()));
    return false;
}

bool Transaction::fetch(Statement& statement)
{
    if (!ok())
        return false;
    if (statement.next())
        return true;
    // A false next() with no failure is the end of the rows and leaves the transaction usable; an
    // unprepared statement counts as a failure.
    if (!statement.isValid() || statement.failed())
        fail(statement.isValid() ? statement.sql() : QByteArray("(statement not prepared)"),
            sqlite3_errmsg(db_.handle()));
    return false;
}

bool Transaction::commit()
{
    if (!open_)
        return false;
    if (ok()) {
        if (db_.exec("COMMIT")) {
            open_ = false;
            return true;
        }
        // The failed COMMIT is recorded here, and the rollback below logs it.
        fail("COMMIT", sqlite3_errmsg(db_.handle()));
    }
    rollback();
    return false;
}

void Transaction::fail(const QByteArray& sql, const QByteArray& error)
{
    // A null text is stored as an empty, non-null one, because ok() and rollback() read a null
    // failedSql_ as meaning no step has failed.
    failedSql_ = sql.isNull() ? QByteArray("") : sql;
    error_ = error;
}

void Transaction::rollback()
{
    if (!open_)
        return;
    // open_ is cleared first, so the destructor's later call does nothing after a commit or an
    // earlier rollback.
    open_ = false;
    // Some errors (a full disk, an I/O error) end the transaction inside SQLite already.
    if (db_.handle() && !sqlite3_get_autocommit(db_.handle()))
        db_.exec("ROLLBACK");
    if (!failedSql_.isNull())
        qWarning().noquote() << "library: rolled back:" << error_ << "in" << failedSql_.left(200);
}

} // namespace kvr::ui::library
