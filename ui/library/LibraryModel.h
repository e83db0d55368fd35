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
    int count() const;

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
    // One loaded row: what it stands for (an item's id, or a negative number for any other row or a playlist's
    // entry), its values as last read, whether they may have changed since (a change of the library that did not
    // read them) and whether they were handed out since the last change (a view may show them).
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
        int oldAt; // the first of the loaded rows it removes, or the one it puts rows in front of
    };

    void onLibraryContentChanged();
    void onLibraryPlaylistsChanged();
    // The same list read again after a change of the library: every loaded row that is still in the list stays
    // loaded (the loaded count grows by the rows put in above them), merged into the loaded ones (no reset), so
    // that the rows in view and the selection stay where they are. An item list and a playlist are compared by
    // their rows' keys alone; their values are read again as they are asked for.
    void refresh();
    // The head of the list as far as it holds every loaded row still in it: its rows' keys, and its rows when the
    // list gives them (true).
    bool readHead(std::vector<qint64>& newKeys, QVariantList& newRows, int& total);
    Row makeRow(const QVariantMap& map);
    qint64 keyOf(const QVariantMap& map);
    // A playlist's entry by its uri (the same file may be in the library or not from one change to the next).
    qint64 entryKey(const QString& uri);
    static QString rowKey(const QVariantMap& row);
    static std::vector<MergeStep> planMerge(const std::vector<qint64>& oldKeys, const std::vector<qint64>& newKeys);
    // Turns the loaded rows into the rows of newKeys, change by change; newRows holds their values when the list
    // gave them. With blocks, each run of changes that reaches no held row is told as one block.
    void mergeRows(const std::vector<MergeStep>& steps, const std::vector<qint64>& newKeys, const QVariantList* newRows,
        bool blocks);
    void keepUntil(int at);
    void replaceBlock(const std::vector<MergeStep>& steps, size_t begin, size_t end, int oldEnd,
        const std::vector<qint64>& newKeys, const QVariantList* newRows);
    static Row newRow(const std::vector<qint64>& newKeys, const QVariantList* newRows, qsizetype k);
    // The loaded rows a view or a persistent index holds, in order.
    std::vector<int> heldRows() const;
    // The rows a view was handed are told to ask again; stale: their values may have changed.
    void askViewsAgain(bool stale);
    // The values given take the rows' place, told where they changed.
    void updateValues(const QVariantList& newRows);
    // The loaded row at row, also while a merge is under way.
    Row& rowRef(int row) const;
    // The row with its values read, when they may have changed, together with the stale rows around it.
    const Row& rowAt(int row) const;
    void readAround(int row) const;
    // The stale rows in [first, end) of a playlist, read by their places.
    void readEntries(int first, int end) const;

    QPointer<Library> library_;
    QVariantMap params_;
    // Mutable: values of an item list are read when first asked for after a change.
    mutable std::vector<Row> rows;
    // While a merge puts its changes in, row by row: the rows before merged.size() are the new list's, held in
    // merged; the rest are the loaded rows from taken on.
    struct Merging {
        bool active = false;
        std::vector<Row> merged;
        size_t taken = 0;
    };
    mutable Merging merging;
    int total_ = 0;
    int loadedRevision = -1;
    bool fetching = false;
    bool refreshing = false;
    // The params name a playlist: its rows are keyed by their entries' uris.
    bool playlistView = false;
    // The keys given to rows that are not library items (and to a playlist's entries), counting down from -1;
    // kept until the next reload.
    QHash<QString, qint64> otherKeys;
    QHash<QString, qint64> entryKeys;
    qint64 lastOtherKey = 0;
    // The rows' keys before the last refresh, and where each of those rows went (worked out when asked).
    std::vector<qint64> keysBeforeRefresh;
    mutable std::vector<int> movedRows;
};

} // namespace kvr::ui::library
