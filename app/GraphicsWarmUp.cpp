#include "app/GraphicsWarmUp.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QQuickWindow>
#include <QSGRendererInterface>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

#include <pthread.h>

namespace kvr::app {
namespace {

// One triangle drawn with a shader of its own into a small off-screen buffer of the window's display. The first
// draw of a process sets up the driver's shader compiler (with Mesa's software renderer, LLVM), whose one-time
// cost would otherwise fall on the window's first picture.
void drawOnce(Display* display, std::atomic<bool>& driverLoaded)
{
    const int configAttributes[] = { GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_RED_SIZE, 8,
        GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None };
    int count = 0;
    // The process's first ask loads the driver and sets its screen up.
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), configAttributes, &count);
    driverLoaded = true;
    if (!configs)
        return;
    const GLXFBConfig config = count > 0 ? configs[0] : nullptr;
    XFree(configs);
    if (!config)
        return;
    GLXContext context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
    const int bufferAttributes[] = { GLX_PBUFFER_WIDTH, 16, GLX_PBUFFER_HEIGHT, 16, None };
    GLXPbuffer buffer = context ? glXCreatePbuffer(display, config, bufferAttributes) : 0;
    if (buffer && glXMakeContextCurrent(display, buffer, buffer, context)) {
        const char* vertexText = "attribute vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }";
        const char* fragmentText = "void main() { gl_FragColor = vec4(1.0, 0.5, 0.0, 1.0); }";
        const GLuint vertex = glCreateShader(GL_VERTEX_SHADER);
        glShaderSource(vertex, 1, &vertexText, nullptr);
        glCompileShader(vertex);
        const GLuint fragment = glCreateShader(GL_FRAGMENT_SHADER);
        glShaderSource(fragment, 1, &fragmentText, nullptr);
        glCompileShader(fragment);
        const GLuint program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment);
        glBindAttribLocation(program, 0, "p");
        glLinkProgram(program);
        glUseProgram(program);
        const GLfloat triangle[] = { -1.0F, -1.0F, 1.0F, -1.0F, 0.0F, 1.0F };
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, triangle);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glFinish();
        glUseProgram(0);
        glDeleteProgram(program);
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        glXMakeContextCurrent(display, None, None, nullptr);
    }
    if (buffer)
        glXDestroyPbuffer(display, buffer);
    if (context)
        glXDestroyContext(display, context);
}

// The plug-ins of the modules the main window imports, directly or through the modules it imports, by their paths
// under the QML import folder. One missing (another Qt) is simply loaded by the type loader as usual.
constexpr const char* kWindowPlugins[] = {
    "QtQml/WorkerScript/libworkerscriptplugin.so",
    "QtQuick/Controls/libqtquickcontrols2plugin.so",
    "QtQuick/Controls/Basic/libqtquickcontrols2basicstyleplugin.so",
    "QtQuick/Controls/Basic/impl/libqtquickcontrols2basicstyleimplplugin.so",
    "QtQuick/Controls/impl/libqtquickcontrols2implplugin.so",
    "QtQuick/Templates/libqtquicktemplates2plugin.so",
    "QtQuick/Layouts/libqquicklayoutsplugin.so",
    "QtQuick/Window/libquickwindowplugin.so",
    "Qt/labs/settings/libqmlsettingsplugin.so",
};

} // namespace

GraphicsWarmUp::GraphicsWarmUp()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    // The font database is Qt's to guard: a first use on the window's thread waits for this fill to end.
    fonts_ = std::thread([] {
        pthread_setname_np(pthread_self(), "kvr-fontwarm");
        QFontDatabase::families();
    });
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL)
        return;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return;
    const QString imports = QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + QLatin1Char('/');
    for (const char* plugin : kWindowPlugins) {
        auto loader = std::make_unique<QPluginLoader>(imports + QLatin1String(plugin));
        // The instance too: the type loader takes the one made here instead of looking its maker up again.
        if (loader->load() && loader->instance())
            qmlPlugins_.push_back(std::move(loader));
    }
    // Qt made the display safe for threads (XInitThreads) and ignores X errors on it; the driver's own state is
    // guarded by its locks.
    worker_ = std::thread([this, display] {
        // Not one of ours by name: the driver's own threads, started from it, take its name and live as long as
        // the process.
        pthread_setname_np(pthread_self(), "gl-warm-up");
        drawOnce(display, driverLoaded_);
    });
}

GraphicsWarmUp::~GraphicsWarmUp()
{
    if (worker_.joinable())
        worker_.join();
    if (fonts_.joinable())
        fonts_.join();
}

} // namespace kvr::app
