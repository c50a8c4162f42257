#pragma once

#include "panel/link/C2000PP.h"

#include <QList>
#include <QMap>
#include <QModbusReply>
#include <QStringList>
#include <QVariant>

#include <functional>

// A scripted stand-in for the Modbus transport and the panel behind it. It
// records every request C2000PP emits and answers the oldest one on demand,
// from a small register model or with a fault, exactly as the transport
// hands replies back: a QModbusReply carrying "startAddress" whose finished
// signal reaches readyRead or readyWrite.
//
// Requests are written as short texts: "rh46152x2" reads 2 holding registers
// at 46152, "wh40005=24" writes one, "wc10001=65535" writes a coil, "rc" reads
// coils, "rd" discrete inputs, "ri" input registers.
class FakePanelLink {
public:
    struct Request {
        bool write = false;
        QModbusDataUnit unit;

        QString text() const
        {
            static const QMap<int, QChar> kinds{{QModbusDataUnit::HoldingRegisters, 'h'},
                                                {QModbusDataUnit::Coils, 'c'},
                                                {QModbusDataUnit::DiscreteInputs, 'd'},
                                                {QModbusDataUnit::InputRegisters, 'i'}};
            QString s = QString(write ? "w" : "r") + kinds.value(unit.registerType(), '?') +
                        QString::number(unit.startAddress());
            if (!write)
                return s + "x" + QString::number(unit.valueCount());
            QStringList values;
            for (quint16 v : unit.values())
                values << QString::number(v);
            return s + "=" + values.join(',');
        }
    };

    // The panel's registers as the model answers them.
    struct Model {
        quint16 deviceType = 36;
        quint16 firmware = 310;
        QVector<quint16> counts{255, 512, 64, 0, 0, 0, 32};
        bool clockAllowed = true;
        QMap<int, quint16> zones;
        QMap<int, bool> coils;
        QMap<int, quint16> adc;
        QList<QVector<quint16>> events;
        QVector<quint16> clock{0, 0, 0};
        quint16 adcResult = 0;
        QVector<quint16> counter{0, 0, 0};
        QVector<quint16> inputRegisters;
    };

    // A fault decided for one request: an exception code, a transport
    // failure, or none.
    struct Fault {
        enum Kind { None, Exception, Failure } kind = None;
        int code = 0;
    };

    explicit FakePanelLink(C2000PP &panel) : panel(panel)
    {
        QObject::connect(&panel, &C2000PP::sendReadRequest, &panel,
                         [this](const QModbusDataUnit &unit) { sent(false, unit); });
        QObject::connect(&panel, &C2000PP::sendWriteRequest, &panel,
                         [this](const QModbusDataUnit &unit) { sent(true, unit); });
    }

    void connectLink() { panel.stateChanged(QModbusDevice::ConnectedState); }
    // The transport's view of a lost link: the state first, then the request
    // in flight aborted.
    void dropLink()
    {
        panel.stateChanged(QModbusDevice::UnconnectedState);
        while (!pending.isEmpty())
            fail(QModbusDevice::ReplyAbortedError);
    }

    // Requests sent since the last call, as texts.
    QStringList take()
    {
        QStringList texts;
        for (const Request &r : log.mid(taken))
            texts << r.text();
        taken = log.size();
        return texts;
    }

    // Answers the oldest request from the model or with its scripted fault;
    // false when none is waiting.
    bool step()
    {
        if (pending.isEmpty())
            return false;
        const Request &r = pending.first();
        Fault fault = faultFor ? faultFor(r) : Fault();
        auto scripted = faults.find(r.unit.startAddress());
        if (fault.kind == Fault::None && scripted != faults.end() && !scripted->isEmpty())
            fault = scripted->takeFirst();
        if (fault.kind == Fault::Exception)
            exception(quint8(fault.code));
        else if (fault.kind == Fault::Failure)
            fail(QModbusDevice::TimeoutError);
        else
            answerFromModel();
        return true;
    }
    // Answers up to n requests; returns the texts of what was sent meanwhile.
    QStringList run(int n)
    {
        for (int i = 0; i < n && step(); ++i) {
        }
        return take();
    }
    // Link up, identification and everything queued by it.
    void identify()
    {
        connectLink();
        settle();
    }
    // Answers until the panel has nothing left but idle reads (four in a row
    // sent since the call: fillers and the idle read give at most three), or
    // `limit` answers.
    QStringList settle(int limit = 2000)
    {
        const int from = log.size();
        for (int i = 0; i < limit && !idleSince(from) && step(); ++i) {
        }
        return take();
    }

    void reply(const QVector<quint16> &values)
    {
        const Request r = pending.takeFirst();
        QModbusReply *reply = newReply(r);
        reply->setResult(QModbusDataUnit(r.unit.registerType(), r.unit.startAddress(), values));
        reply->setFinished(true);
    }
    void exception(quint8 code)
    {
        const Request r = pending.takeFirst();
        QModbusReply *reply = newReply(r);
        reply->setRawResult(
            QModbusExceptionResponse(functionCode(r), QModbusPdu::ExceptionCode(code)));
        reply->setError(QModbusDevice::ProtocolError, "exception");
    }
    void fail(QModbusDevice::Error error = QModbusDevice::TimeoutError)
    {
        const Request r = pending.takeFirst();
        newReply(r)->setError(error, "failed");
    }
    // A reply to a request that is not in flight, as a late answer would be.
    void strayReply(int address)
    {
        QModbusReply *reply = new QModbusReply(QModbusReply::Common, 1, &panel);
        reply->setProperty("startAddress", address);
        QObject::connect(reply, &QModbusReply::finished, &panel, &C2000PP::readyRead);
        reply->setResult(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address, 1));
        reply->setFinished(true);
    }

    C2000PP &panel;
    Model model;
    QList<Request> log;
    QList<Request> pending;
    int maxInFlight = 0;
    QMap<int, QList<Fault>> faults;
    std::function<Fault(const Request &)> faultFor;

private:
    void sent(bool write, const QModbusDataUnit &unit)
    {
        log.append({write, unit});
        pending.append({write, unit});
        maxInFlight = qMax(maxInFlight, int(pending.size()));
    }

    bool idleSince(int from) const
    {
        constexpr int idleRun = 4;
        if (log.size() - from < idleRun)
            return false;
        for (int i = log.size() - idleRun; i < log.size(); ++i) {
            if (log.at(i).text() != "rh46162x1")
                return false;
        }
        return true;
    }

    QModbusReply *newReply(const Request &r)
    {
        QModbusReply *reply = new QModbusReply(QModbusReply::Common, 1, &panel);
        reply->setProperty("startAddress", r.unit.startAddress());
        QObject::connect(reply, &QModbusReply::finished, &panel,
                         r.write ? &C2000PP::readyWrite : &C2000PP::readyRead);
        return reply;
    }

    static QModbusPdu::FunctionCode functionCode(const Request &r)
    {
        switch (r.unit.registerType()) {
        case QModbusDataUnit::Coils:
            return r.write ? QModbusPdu::WriteSingleCoil : QModbusPdu::ReadCoils;
        case QModbusDataUnit::DiscreteInputs:
            return QModbusPdu::ReadDiscreteInputs;
        case QModbusDataUnit::InputRegisters:
            return QModbusPdu::ReadInputRegisters;
        default:
            return r.write ? QModbusPdu::WriteSingleRegister : QModbusPdu::ReadHoldingRegisters;
        }
    }

    void answerFromModel()
    {
        const Request r = pending.first();
        if (r.write) {
            applyWrite(r.unit);
            reply(r.unit.values());
            return;
        }
        const int a = r.unit.startAddress();
        const int n = int(r.unit.valueCount());
        QVector<quint16> values(n, 0);
        for (int i = 0; i < n; ++i)
            values[i] = readValue(r.unit.registerType(), a, i);
        reply(values);
    }

    quint16 readValue(QModbusDataUnit::RegisterType type, int a, int i) const
    {
        switch (type) {
        case QModbusDataUnit::Coils:
            return model.coils.value(a - 9999 + i) ? 1 : 0;
        case QModbusDataUnit::DiscreteInputs:
            return model.clockAllowed ? 1 : 0;
        case QModbusDataUnit::InputRegisters:
            return a + i < model.inputRegisters.size() ? model.inputRegisters.at(a + i) : 0;
        default:
            break;
        }
        if (a >= 40000 && a <= 40511)
            return model.zones.value(a - 39999 + i);
        if (a >= 30000 && a <= 30511)
            return model.adc.value(a - 29999 + i);
        const QVector<quint16> block = holdingBlock(a);
        return i < block.size() ? block.at(i) : 0;
    }

    QVector<quint16> holdingBlock(int a) const
    {
        switch (a) {
        case 46152:
            return {model.deviceType, model.firmware};
        case 46144:
            return model.counts;
        case 46162:
            return {quint16(model.events.size())};
        case 46264:
            return model.events.isEmpty() ? QVector<quint16>() : model.events.first();
        case 46165:
            return model.clock;
        case 46328:
            return {model.adcResult};
        case 46332:
            return model.counter;
        default:
            return {};
        }
    }

    void applyWrite(const QModbusDataUnit &unit)
    {
        const int a = unit.startAddress();
        const quint16 v = unit.valueCount() > 0 ? unit.value(0) : 0;
        if (unit.registerType() == QModbusDataUnit::Coils)
            model.coils.insert(a - 9999, v != 0);
        else if (a == 46163 && !model.events.isEmpty() && model.events.first().value(0) == v)
            model.events.removeFirst();
        else if (a == 46165)
            model.clock = unit.values();
        else if (a >= 40000 && a <= 40511)
            model.zones.insert(a - 39999, v);
    }

    int taken = 0;
};
