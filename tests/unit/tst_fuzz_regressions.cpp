// Replays every input the fuzzers keep (seeds and the crashes they found) through the same entry
// points, so a fault found once stays fixed in every ordinary test run.
#include "fuzz/fuzz_entries.h"

#include <QDir>
#include <QTest>

class TestFuzzRegressions : public QObject
{
    Q_OBJECT

private slots:
    void replay_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("file");
        const QDir root(QStringLiteral(QARN_SOURCE_DIR "/tests/fuzz/corpus"));
        for (const QString &target : {QStringLiteral("link"), QStringLiteral("api_answer")}) {
            const QDir dir(root.filePath(target));
            const QStringList files = dir.entryList(QDir::Files, QDir::Name);
            QVERIFY2(!files.isEmpty(), qPrintable(dir.path()));
            for (const QString &file : files)
                QTest::addRow("%s/%s", qPrintable(target), qPrintable(file))
                    << target << dir.filePath(file);
        }
    }

    void replay()
    {
        QFETCH(QString, target);
        QFETCH(QString, file);
        QFile input(file);
        QVERIFY(input.open(QIODevice::ReadOnly));
        const QByteArray data = input.readAll();
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
        if (target == QLatin1String("link"))
            QarnFuzz::link(bytes, std::size_t(data.size()));
        else
            QarnFuzz::apiAnswer(bytes, std::size_t(data.size()));
    }
};

QTEST_GUILESS_MAIN(TestFuzzRegressions)
#include "tst_fuzz_regressions.moc"
