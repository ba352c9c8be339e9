#include "support/controller_stand_ins.h"

namespace orvex::test {

QCoro::Task<> RecordingNotifier::connected(QString country, QString label)
{
    shown.append(country + QLatin1Char('|') + label);
    co_return;
}

QCoro::Task<QString> fixedAppVersion()
{
    co_return QStringLiteral("1.8.6");
}

QCoro::Task<QString> fixedMachineId()
{
    co_return QStringLiteral("test-machine");
}

QCoro::Task<QString> steadyNetworkSignature()
{
    co_return QStringLiteral("eth0=198.51.100.20");
}

QCoro::Task<> noBroadcast()
{
    co_return;
}

} // namespace orvex::test
