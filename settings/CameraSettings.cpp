#include "settings/CameraSettings.h"

void CameraSettings::load()
{
    SettingsRecord::load();
    for (auto it = urls.begin(); it != urls.end();) {
        if (it.value().isValid() && !it.value().host().isEmpty()) {
            ++it;
            continue;
        }
        // The address itself stays out of the log: it may hold a password.
        if (!it.value().isEmpty())
            qCritical("[CameraSettings::load] Камера %u: адрес не распознан, камера без адреса",
                      it.key());
        it = urls.erase(it);
    }
}
