#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>

// What the language chips offer and what a tap on one does: the chips in their fixed order, each
// with its code and label, and the switch itself (translator, stored preference, notification).
class LanguageChoice : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList chips READ chips CONSTANT)

public:
    explicit LanguageChoice(QObject *parent = nullptr) : QObject(parent) {}

    // [{code: "ar", label: "ع"}, {code: "en", label: "EN"}, {code: "tr", label: "TR"}]
    static QVariantList chips();
    Q_INVOKABLE static void choose(const QString &code);
};
