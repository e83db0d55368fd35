#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

namespace kvr::ui::library {

class Library;

// One library query as a list for QML ("LibraryModel"): rows of the Library's page query, loaded 200 at a
// time as the view scrolls, with a display title, a subtitle and a cover URL worked out per row. GUI thread
// only; the page query runs synchronously.
class LibraryModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QObject* library READ library WRITE setLibrary NOTIFY libraryChanged)
    Q_PROPERTY(QVariantMap params READ params WRITE setParams NOTIFY paramsChanged)
    Q_PROPERTY(int total READ total NOTIFY totalChanged)
    Q_PROPERTY(int count READ count NOTIFY totalChanged)

public:
    enum Role {
        RowRole = Qt::UserRole + 1,
        ItemIdRole,
        RowTypeRole,
        TitleRole,
        SubtitleRole,
        CoverRole,
        UriRole,
    };

    static constexpr int pageSize = 200;

    explicit LibraryModel(QObject* parent = nullptr);
    ~LibraryModel() override;

    QObject* library() const;
    void setLibrary(QObject* library);
    QVariantMap params() const { return params_; }
    void setParams(const QVariantMap& params);
    int total() const { return total_; }
    int count() const { return static_cast<int>(rows.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    Q_INVOKABLE QVariantMap get(int row) const;
    // The ids of the media items among the given rows, in the given order.
    Q_INVOKABLE QVariantList idsAt(const QVariantList& rowNumbers) const;
    // The uris of the item rows among the given rows, also of entries that are not in the library.
    Q_INVOKABLE QStringList urisAt(const QVariantList& rowNumbers) const;
    Q_INVOKABLE void reload();
    // Where the row that stood at oldRow before the last refresh stands now, or -1 when it is gone: the view
    // carries its selection across a refresh by it (a handler of refreshed asks).
    Q_INVOKABLE int rowAfterRefresh(int oldRow) const;

    // What a row shows under the given params: its title, its subtitle, and "N item(s)".
    static QString titleFor(const QVariantMap& row, const QVariantMap& params);
    static QString subtitleFor(const QVariantMap& row, const QVariantMap& params);
    static QString countText(qint64 count);

signals:
    void libraryChanged();
    void paramsChanged();
    void totalChanged();
    // Around a read of the same list after a change of the library, which moves rows without a reset: row
    // numbers name other rows once it is done.
    void aboutToRefresh();
    void refreshed();

private:
    // One loaded row: what it stands for (an item's id, or a negative number for any other row), its values as
    // last read, whether they may have changed since (a change of the library that did not read them) and
    // whether they were handed out since they were read (a view may show them).
    struct Row {
        qint64 key = 0;
        QVariantMap map;
        bool stale = false;
        bool shown = false;
    };
    // One change that turns the loaded rows into the new ones, at a place of the list as it is by then.
    struct MergeStep {
        enum Kind { Keep, Remove, Insert } kind;
        int at;
        int count;
        qsizetype from; // the first of the new rows it takes
    };

    void onLibraryContentChanged();
    void onLibraryPlaylistsChanged();
    // The same list read again after a change of the library: as many rows as are loaded, merged into the
    // loaded ones (no reset), so that the rows in view stay where they are. An item list is compared by its
    // ids alone; its rows' values are read again as they are asked for.
    void refresh();
    Row makeRow(const QVariantMap& map);
    qint64 keyOf(const QVariantMap& map);
    static QString rowKey(const QVariantMap& row);
    static std::vector<MergeStep> planMerge(const std::vector<qint64>& oldKeys, const std::vector<qint64>& newKeys);
    // Turns the loaded rows into the rows of newKeys; newRows holds their values when the list gave them.
    void mergeRows(const std::vector<qint64>& newKeys, const QVariantList* newRows);
    void relayoutRows(const std::vector<qint64>& newKeys, const QVariantList* newRows);
    // After a merge: the values given take the rows' place, told where they changed; without values, the rows
    // a view was handed are told to ask again.
    void updateValues(const QVariantList* newRows);
    // The row with its values read, when they may have changed, together with the stale rows around it.
    const Row& rowAt(int row) const;
    void readAround(int row) const;

    QPointer<Library> library_;
    QVariantMap params_;
    // Mutable: values of an item list are read when first asked for after a change.
    mutable std::vector<Row> rows;
    int total_ = 0;
    int loadedRevision = -1;
    bool fetching = false;
    // The keys given to rows that are not library items; kept until the next reload.
    QHash<QString, qint64> otherKeys;
    // The rows' keys before the last refresh, and where each of those rows went (worked out when asked).
    std::vector<qint64> keysBeforeRefresh;
    mutable std::vector<int> movedRows;
};

} // namespace kvr::ui::library
