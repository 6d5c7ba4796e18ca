#pragma once

#include <QObject>
#include <QStringList>
#include <QTranslator>
#include <memory>
#include <vector>

class Tr;

// Qt's own texts (the standard buttons of dialogs, the text fields' context menu) in the
// interface's language: Qt's translation catalogues for the current language are installed at
// start and again on every change of language, the previous ones removed.
class QtTranslations : public QObject
{
    Q_OBJECT

public:
    // Follows `tr` from now on, starting with its current language.
    explicit QtTranslations(Tr *tr, QObject *parent = nullptr);
    ~QtTranslations() override;

    // The catalogues installed for `language`; those that are missing are skipped (English needs
    // none). Returns the names of the catalogues installed.
    QStringList load(const QString &language);

    // Where the catalogues are looked for: Qt's own folder, then "translations" beside the program.
    static QStringList searchPaths();

private:
    std::vector<std::unique_ptr<QTranslator>> m_installed;
};
