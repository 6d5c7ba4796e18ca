#pragma once

class QmlHarness;
class QQuickItem;

// The speed tab as the shell shows it: inside a page frame with the animated background, filling
// it. Returns the tab (its `controller` property is the SpeedTabController), or null.
QQuickItem *showSpeedTab(QmlHarness &ui);
