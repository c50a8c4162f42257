#pragma once

#include "notify/charts/ChartRequest.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QVector>

// Draws a line chart with a date-time axis into a picture and hands back its
// PNG bytes. Charts are graphics items, so this object lives in the main
// thread (the application's); requests reach it queued from the worker
// thread and the result goes back the same way.
class ChartToPNG : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Main thread only. Empty when the picture could not be encoded.
    static QByteArray renderPng(const ChartRequest &request);
    // The chart's file name as the chat receives it: when it was sent, in
    // local time ("2024-03-03_14-05-09.png").
    static QString documentName(const QDateTime &sent);

public slots:
    // An empty point list draws nothing; a picture that cannot be encoded is
    // reported in the process log and handed back empty.
    void slotConvert(qlonglong id, const QString &name, const QVector<QPointF> &vector,
                     ushort width, ushort height, uchar tickCountX, uchar tickCountY,
                     const QString &titleTextX, const QString &titleTextY,
                     const QString &axisFormatX, const QString &axisFormatY);

signals:
    void signalResult(qlonglong chat_id, QString description, QByteArray data);
};
