/*
 * Wraps one SQLite prepared statement: it binds parameters, steps through the result, reads
 * columns of the current row and finalizes the handle when the object is destroyed or assigned
 * over by a move. Each method that touches the handle checks it for null first, so a statement
 * whose preparation failed acts as an empty one. The step methods record in failed_ whether the
 * last step ended in an error rather than a row or the end, and reset() clears that record. Step
 * failures are logged through logged(), except when a Transaction calls runToEnd(false) and
 * reports the failure itself with its rollback.
 */
#include "ui/library/Statement.h"

#include <QByteArray>
#include <QDebug>

#include <sqlite3.h>

#include <utility>

namespace kvr::ui::library {

namespace {

// A step that gave neither a row nor the end failed (a broken full-text query, a busy time-out, a broken
// constraint); said here, so that an empty result or a lost write never goes unexplained. The statement is cut as
// exec cuts it. (A transaction's steps are its own to report: it logs what it rolled back.)
int logged(sqlite3_stmt* stmt, int rc)
{
    // SQLITE_ROW and SQLITE_DONE are the two normal outcomes; any other code is logged with the
    // connection's message and at most the first 200 bytes of the SQL text, and rc is returned
    // unchanged so a call to sqlite3_step can be wrapped in it.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        const char* sql = sqlite3_sql(stmt);
        qWarning().noquote() << "library: step failed:" << sqlite3_errmsg(sqlite3_db_handle(stmt)) << "in"
                             << QByteArray(sql ? sql : "").left(200);
    }
    return rc;
}

} // namespace

Statement::Statement(sqlite3_stmt* handle)
    : stmt_(handle)
{
}

Statement::~Statement()
{
    finalize();
}

// The moved-from object is left with no handle and no failure, so its destructor finalizes nothing
// and the handle has exactly one owner.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr))
    , failed_(std::exchange(other.failed_, false))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        // This object's own handle is finalized before it takes over the other's, or it would be
        // lost.
        finalize();
        stmt_ = std::exchange(other.stmt_, nullptr);
        failed_ = std::exchange(other.failed_, false);
    }
    return *this;
}

Statement& Statement::bindText(int index, const QString& value)
{
    if (!stmt_)
        return *this;
    // A null QString binds SQL NULL, while an empty but non-null one binds the text ''.
    if (value.isNull())
        return bindNull(index);
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is freed when
    // this method returns.
    sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindInt64(int index, qint64 value)
{
    if (stmt_)
        sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bindDouble(int index, double value)
{
    if (stmt_)
        sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bindNull(int index)
{
    if (stmt_)
        sqlite3_bind_null(stmt_, index);
    return *this;
}

Statement& Statement::bindBlob(int index, const QByteArray& value)
{
    if (stmt_)
        sqlite3_bind_blob64(stmt_, index, value.constData(), sqlite3_uint64(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindColumn(int index, const Statement& source, int column)
{
    if (stmt_ && source.stmt_)
        sqlite3_bind_value(stmt_, index, sqlite3_column_value(source.stmt_, column));
    return *this;
}

Statement& Statement::bindValue(int index, const QVariant& value)
{
    // A JavaScript null reaches C++ as a valid std::nullptr_t variant and undefined as an invalid one: both
    // must bind NULL, or "IS ?" would compare against the text "" and miss the NULL rows.
    if (!value.isValid() || value.isNull())
        return bindNull(index);
    // Bool binds 0 or 1; every other type without a case here, such as a string or a date, binds
    // its toString() text.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return bindInt64(index, value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return bindInt64(index, value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return bindDouble(index, value.toDouble());
    default:
        return bindText(index, value.toString());
    }
}

bool Statement::next()
{
    if (!stmt_)
        return false;
    const int rc = logged(stmt_, sqlite3_step(stmt_));
    // A false return with failed_ still false means the rows simply ended.
    failed_ = rc != SQLITE_ROW && rc != SQLITE_DONE;
    return rc == SQLITE_ROW;
}

bool Statement::run()
{
    return runToEnd(true);
}

bool Statement::runToEnd(bool logFailure)
{
    if (!stmt_)
        return false;
    // Starting from SQLITE_ROW makes the loop step at least once; rows are discarded, so this
    // suits statements whose rows nobody reads.
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(stmt_);
    if (logFailure)
        logged(stmt_, rc);
    failed_ = rc != SQLITE_DONE;
    return rc == SQLITE_DONE;
}

void Statement::reset()
{
    if (!stmt_)
        return;
    sqlite3_reset(stmt_);
    // Clearing the bindings sets every parameter to NULL, so a parameter not bound again in the
    // next round is NULL rather than the previous round's value.
    sqlite3_clear_bindings(stmt_);
    failed_ = false;
}

void Statement::finalize()
{
    // stmt_ is nulled before the handle is finalized, so a second call, for instance from the
    // destructor, does nothing.
    if (stmt_)
        sqlite3_finalize(std::exchange(stmt_, nullptr));
}

int Statement::columnCount() const
{
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

QString Statement::columnName(int index) const
{
    if (!stmt_)
        return QString();
    return QString::fromUtf8(sqlite3_column_name(stmt_, index));
}

qint64 Statement::columnInt64(int index) const
{
    return stmt_ ? sqlite3_column_int64(stmt_, index) : 0;
}

QString Statement::columnText(int index) const
{
    if (!stmt_)
        return QString();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!text)
        return QString();
    const int bytes = sqlite3_column_bytes(stmt_, index);
    if (bytes == 0)
        return QString(QLatin1StringView("")); // stored '' stays apart from NULL
    return QString::fromUtf8(text, bytes);
}

QVariant Statement::columnValue(int index) const
{
    if (!stmt_)
        return QVariant();
    // A BLOB falls to the default branch and is read through columnText as UTF-8.
    switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(stmt_, index)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(stmt_, index));
    case SQLITE_NULL:
        return QVariant();
    default:
        return QVariant(columnText(index));
    }
}

int Statement::columnType(int index) const
{
    return stmt_ ? sqlite3_column_type(stmt_, index) : SQLITE_NULL;
}

double Statement::columnDouble(int index) const
{
    return stmt_ ? sqlite3_column_double(stmt_, index) : 0.0;
}

QByteArrayView Statement::columnUtf8(int index) const
{
    if (!stmt_)
        return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The length comes from sqlite3_column_bytes after sqlite3_column_text, so it is the byte
    // length of the UTF-8 text.
    return text ? QByteArrayView(text, sqlite3_column_bytes(stmt_, index)) : QByteArrayView();
}

bool Statement::isNull(int index) const
{
    // Without a statement every column counts as NULL.
    return !stmt_ || sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

QByteArray Statement::sql() const
{
    return stmt_ ? QByteArray(sqlite3_sql(stmt_)) : QByteArray();
}

} // namespace kvr::ui::library
