#pragma once

#include "ui/PathCalls.h"

#include <QAbstractListModel>
#include <QStringList>
#include <QUrl>
#include <QVector>

namespace kvr::qml {

// The file chooser's list of one folder: its folders first, then its files that match the name filters, each
// sorted by name without regard to case; hidden entries left out. The folder is listed beside the window
// (PathCalls), never on its thread: a folder on a mount that stopped answering shows as NotAnswering, and is listed
// once it answers, while the window goes on.
class FolderListing : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QUrl folder READ folder WRITE setFolder NOTIFY folderChanged)
    Q_PROPERTY(QStringList nameFilters READ nameFilters WRITE setNameFilters NOTIFY nameFiltersChanged)
    Q_PROPERTY(bool showFiles READ showFiles WRITE setShowFiles NOTIFY showFilesChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // Null: no folder, or the path is not one. Loading: asked, no answer yet. NotAnswering: no answer within a
    // moment; the list follows once it comes.
    enum Status { Null, Ready, Loading, NotAnswering };
    Q_ENUM(Status)

    enum Role { FileNameRole = Qt::UserRole + 1, FileUrlRole, FileIsDirRole, FileSizeRole };

    // How long a listing may take before the folder shows as not answering: a large folder on a disk that answers
    // lists well within it.
    static constexpr std::chrono::milliseconds answerWithin { 1000 };

    explicit FolderListing(QObject* parent = nullptr);

    QUrl folder() const { return folder_; }
    void setFolder(const QUrl& folder);
    QStringList nameFilters() const { return nameFilters_; }
    void setNameFilters(const QStringList& filters);
    bool showFiles() const { return showFiles_; }
    void setShowFiles(bool show);
    Status status() const { return status_; }
    int count() const { return int(entries_.size()); }

    // Lists the folder again (the chooser shows it afresh each time it opens).
    Q_INVOKABLE void refresh();
    // The value of role ("fileName", "fileUrl", "fileIsDir", "fileSize") of row index; undefined outside the rows.
    Q_INVOKABLE QVariant get(int index, const QString& role) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    struct Entry {
        QString name;
        bool isDir = false;
        qint64 size = 0;
    };
    struct Listing {
        bool isFolder = false;
        QVector<Entry> entries;
    };
    // The folder at path as the list shows it; any thread.
    static Listing list(const QString& path, const QStringList& nameFilters, bool showFiles);

signals:
    void folderChanged();
    void nameFiltersChanged();
    void showFilesChanged();
    void statusChanged();
    void countChanged();

private:
    void setStatus(Status status);
    void clear();
    void take(quint64 serial, const Listing& listing);

    QUrl folder_;
    QStringList nameFilters_;
    bool showFiles_ = true;
    Status status_ = Null;
    QVector<Entry> entries_;
    // The listing asked last; answers of those before it are dropped.
    quint64 serial_ = 0;
    kvr::ui::PathCalls calls_ { this };
};

} // namespace kvr::qml
