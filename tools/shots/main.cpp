// qarn-shots [--scale F] <outdir> [scene …]: every registered scene (or the named ones) in Arabic,
// English and Turkish, written as <outdir>/<scene>-<lang>.png; with --scale (1.5 for 150 %) the
// interface is drawn at that scale and the files are named <scene>-<lang>@150.png.
#include "shot_scene.h"

#include "core/i18n.h"
#include "support/qml_harness.h"

#include <QDir>
#include <QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>
#include "runner/window_host.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

QList<ShotScene> &ShotRegistry::scenes()
{
    static QList<ShotScene> list;
    return list;
}

int main(int argc, char *argv[])
{
    // The same toolkit set-up as the client, so that scenes with the web view render alike.
    // The scale must be set before the application object exists.
    QString suffix;
    if (argc > 2 && std::strcmp(argv[1], "--scale") == 0) {
        const double scale = std::atof(argv[2]);
        if (scale <= 0) {
            std::fprintf(stderr, "qarn-shots: --scale needs a positive number\n");
            return 2;
        }
        qputenv("QT_SCALE_FACTOR", argv[2]);
        suffix = QStringLiteral("@%1").arg(qRound(scale * 100));
    }
    WindowHost::prepare();
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (!suffix.isEmpty())
        args = args.mid(2);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: qarn-shots [--scale F] <outdir> [scene …]\n");
        return 2;
    }
    const QDir out(args.first());
    QDir().mkpath(out.path());
    const QStringList only = args.mid(1);

    auto scenes = ShotRegistry::scenes();
    std::sort(scenes.begin(), scenes.end(),
              [](const auto &a, const auto &b) { return a.name < b.name; });
    int failures = 0;
    for (const ShotScene &scene : std::as_const(scenes)) {
        if (!only.isEmpty() && !only.contains(scene.name))
            continue;
        for (const QString &lang : Tr::supportedLanguages()) {
            Tr::instance()->setLanguage(lang);
            QmlHarness ui;
            const QString file =
                out.filePath(scene.name + QLatin1Char('-') + lang + suffix + QStringLiteral(".png"));
            if (!scene.prepare(ui, lang) || !ui.settle(scene.settleMs) || !(scene.fromDisplay ? ui.grabDisplay() : ui.grab()).save(file)) {
                std::fprintf(stderr, "FAILED %s\n%s\n", qPrintable(file),
                             qPrintable(ui.errors().join('\n')));
                ++failures;
                continue;
            }
            for (const QString &e : ui.errors())
                std::fprintf(stderr, "%s: %s\n", qPrintable(file), qPrintable(e));
            std::printf("%s\n", qPrintable(file));
        }
    }
    return failures ? 1 : 0;
}
