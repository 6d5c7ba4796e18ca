#include "speed_tab_host.h"

#include "support/qml_harness.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>

QQuickItem *showSpeedTab(QmlHarness &ui)
{
    QQuickItem *page = ui.showPage(QStringLiteral("QScaffold"));
    if (!page)
        return nullptr;
    auto *content = page->property("contentItem").value<QQuickItem *>();
    QQmlComponent component(ui.engine());
    component.setData("import Qarn\nSpeedTab { anchors.fill: parent }\n", QUrl());
    if (component.isError()) {
        qWarning() << component.errors();
        return nullptr;
    }
    QObject *object = component.beginCreate(qmlContext(page));
    auto *tab = qobject_cast<QQuickItem *>(object);
    if (!tab) {
        delete object;
        return nullptr;
    }
    tab->setParent(page);
    tab->setParentItem(content ? content : page);
    component.completeCreate();
    ui.waitForFrame();
    return tab;
}
