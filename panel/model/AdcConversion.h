#pragma once

#include <QString>

class ConfigC2000PP;

// The panel reports analogue values as 8.8 fixed point, except that a value
// whose low byte is 0 carries a whole number in its high byte. The selector
// picks signed or unsigned reading: zones numbered 5 or 6 on their device
// measure quantities that are never negative.
namespace AdcConversion {

double convertAdc(quint8 selector, qint16 raw);
QString adcText(quint8 selector, qint16 raw);

// The zone's number on its device is its selector; without a configuration
// (or for a zone outside it) the value reads signed.
double convertShAdc(quint16 nSh, qint16 raw, const ConfigC2000PP *config);
QString shAdcText(quint16 nSh, qint16 raw, const ConfigC2000PP *config);

} // namespace AdcConversion
