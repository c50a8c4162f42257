#pragma once

#include <QPointF>
#include <QString>
#include <QVector>

// One chart to draw, carried by value from the worker thread to the main
// thread: the chat it goes back to, its caption, the points (x in
// milliseconds since the epoch, ascending; y the value), the picture's size,
// and the axes' tick counts, titles and label formats.
struct ChartRequest {
    qlonglong id = 0;
    QString name;
    QVector<QPointF> vector;
    ushort width = 0;
    ushort height = 0;
    uchar tickCountX = 0;
    uchar tickCountY = 0;
    QString titleTextX;
    QString titleTextY;
    QString axisFormatX;
    QString axisFormatY;
};
