#include "vpn_controller.h"

VpnController::VpnController(QObject *parent) : QObject(parent) {}

VpnController *VpnController::instance()
{
    static VpnController *self = new VpnController;
    return self;
}

VpnController *VpnController::create(QQmlEngine *, QJSEngine *)
{
    VpnController *self = instance();
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void VpnController::init() {}
