#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

struct sqlite3_stmt;

namespace kvr::ui::library {

// One prepared statement, or none when preparation failed; then every operation does nothing and yields
// false, 0, an empty text or a null value. Belongs to the thread of the connection that prepared it.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* handle);
    ~Statement();

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;

    bool isValid() const { return stmt_ != nullptr; }

    // Bind indexes count from 1; each returns the statement so binds can be chained.
    Statement& bindText(int index, const QString& value);
    Statement& bindInt64(int index, qint64 value);
    Statement& bindDouble(int index, double value);
    Statement& bindNull(int index);
    // Bytes as they are (a file name that need not be UTF-8).
    Statement& bindBlob(int index, const QByteArray& value);
    Statement& bindValue(int index, const QVariant& value);
    // The value of a column of source's current row, as it is (storage class included).
    Statement& bindColumn(int index, const Statement& source, int column);

    // One step; true only when a row is ready. A step that fails is logged.
    bool next();
    // Whether the last step failed, rather than ended (until the next reset).
    bool failed() const { return failed_; }
    // Steps to the end; true when the statement completed. A step that fails is logged.
    bool run();
    // Clears the state and the bindings for the next round of a loop.
    void reset();
    void finalize();

    // Column indexes count from 0.
    int columnCount() const;
    QString columnName(int index) const;
    qint64 columnInt64(int index) const;
    QString columnText(int index) const;
    QVariant columnValue(int index) const;
    // SQLite's own type code (SQLITE_INTEGER …) and the raw values, for readers that skip QVariant.
    int columnType(int index) const;
    double columnDouble(int index) const;
    // The text as stored (UTF-8), valid until the next step or reset.
    QByteArrayView columnUtf8(int index) const;
    bool isNull(int index) const;

    // The statement's SQL text, for messages; empty without a statement.
    QByteArray sql() const;

private:
    // A transaction runs its steps without a line of their own: it logs the one that failed with its rollback.
    friend class Transaction;
    bool runToEnd(bool logFailure);

    sqlite3_stmt* stmt_ = nullptr;
    bool failed_ = false;
};

} // namespace kvr::ui::library
