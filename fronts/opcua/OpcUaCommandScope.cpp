/*
 * Keeps verdicts in vectors indexed by number: numbers past the end read as Unavailable, and
 * setting one grows the vector, filling gaps with Unavailable.
 */
#include "fronts/opcua/OpcUaCommandScope.h"

OpcUaCommandScope::Verdict OpcUaCommandScope::verdictOf(const QVector<Verdict> &verdicts,
                                                        int number)
{
    return verdicts.value(number, Verdict::Unavailable);
}

void OpcUaCommandScope::set(QVector<Verdict> &verdicts, int number, Verdict verdict)
{
    if (number >= verdicts.size())
        verdicts.resize(number + 1);
    verdicts[number] = verdict;
}
