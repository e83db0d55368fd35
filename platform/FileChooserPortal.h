#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kvr::platform {

// The desktop's own file chooser, asked through the freedesktop portal on the session bus
// (org.freedesktop.portal.FileChooser): OpenFile or SaveFile, answered later by the Request's Response
// signal. Nothing here waits on the bus: every answer arrives as a signal. GUI thread only; one question at
// a time.
class FileChooserPortal : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // A "no choice" answer (code 2) sooner than this after asking came before any chooser could have shown:
    // the portal's backend cannot serve. Later it is the user closing the chooser, a cancel.
    Q_PROPERTY(int unservedWithinMs MEMBER unservedWithinMs_)
    // Set once the portal proved unable to serve: ask() then refuses, and the callers show their own dialog for
    // the rest of the run.
    Q_PROPERTY(bool unusable MEMBER unusable_ NOTIFY unusableChanged)

public:
    explicit FileChooserPortal(QObject* parent = nullptr);
    ~FileChooserPortal() override;

    // Asks the portal. options: "mode" ("open", "openMany", "save" or "folder"), "title", "acceptLabel",
    // "nameFilters" (texts like "Playlists (*.m3u *.pls)"), "currentName" (save), "currentFolder" (a file
    // URL) and "window" (the QWindow the chooser belongs to). False, with nothing asked, when no session bus
    // is connected, a question is already open or the portal proved unusable; then the caller shows its own
    // dialog.
    Q_INVOKABLE bool ask(const QVariantMap& options);

    bool busy() const { return !requestPath_.isEmpty(); }

signals:
    void busyChanged();
    void unusableChanged();
    // The user chose (accepted, with the chosen file URLs) or cancelled in the desktop's chooser. A save
    // chooser has already asked before replacing a file.
    void finished(bool accepted, const QStringList& urls);
    // The bus offers no file chooser (an error reply to the question, or a code 2 answer at once): the caller
    // shows its own dialog.
    void unavailable(const QString& reason);

private slots:
    void onResponse(uint response, const QVariantMap& results);

private:
    void listen(const QString& path);
    void forget();

    QString requestPath_;
    QElapsedTimer asked_;
    int unservedWithinMs_ = 1000;
    bool unusable_ = false;
};

// "Name (*.a *.b)" into its name and patterns; a text without a pattern list names a filter of "*" only.
void splitNameFilter(const QString& filter, QString* name, QStringList* patterns);

} // namespace kvr::platform
