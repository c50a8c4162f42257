/*
 * Turns raw panel readings into numbers or text. The number and text forms share the test that
 * tells a whole value from a fraction, and the zone variants only look up the selector in the
 * configuration first.
 */
#include "panel/model/AdcConversion.h"

#include "panel/model/ConfigC2000PP.h"

namespace {

bool isUnsigned(quint8 selector)
{
    return selector == 5 || selector == 6;
}

bool isWhole(qint16 raw)
{
    return (quint16(raw) & 0xFF) == 0;
}

int wholeValue(quint8 selector, qint16 raw)
{
    const quint8 high = quint8(quint16(raw) >> 8);
    // For example, raw 0xFF00 has high byte 255, which reads as 255 unsigned or as -1 signed.
    return isUnsigned(selector) ? int(high) : int(qint8(high));
}

double fractionValue(quint8 selector, qint16 raw)
{
    // For example, raw 0x0180 gives 384/256 = 1.5, and raw 0xFF80 gives -0.5 signed or 255.5
    // unsigned.
    return (isUnsigned(selector) ? double(quint16(raw)) : double(raw)) / 256.0;
}

quint8 zoneSelector(quint16 nSh, const ConfigC2000PP *config)
{
    // A missing configuration and an unknown zone both give -1, which selects signed reading.
    const int number = config != nullptr ? config->getShNum(nSh) : -1;
    return number >= 0 ? quint8(number) : 0;
}

} // namespace

double AdcConversion::convertAdc(quint8 selector, qint16 raw)
{
    return isWhole(raw) ? wholeValue(selector, raw) : fractionValue(selector, raw);
}

QString AdcConversion::adcText(quint8 selector, qint16 raw)
{
    if (isWhole(raw))
        return QString::number(wholeValue(selector, raw));
    return QString::number(fractionValue(selector, raw), 'f', 3);
}

double AdcConversion::convertShAdc(quint16 nSh, qint16 raw, const ConfigC2000PP *config)
{
    return convertAdc(zoneSelector(nSh, config), raw);
}

QString AdcConversion::shAdcText(quint16 nSh, qint16 raw, const ConfigC2000PP *config)
{
    return adcText(zoneSelector(nSh, config), raw);
}
