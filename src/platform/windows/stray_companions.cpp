/*
 * Builds a PowerShell script that finds processes matching the rule and force-stops those whose
 * parent is not a product shell started before them, then runs it. Rule text enters the script
 * only as quoted literals.
 */
#include "platform/stray_companions.h"

#include "platform/windows/powershell.h"

namespace orvex::platform {

namespace {

// A PowerShell single-quoted literal: only the quote itself needs doubling.
QString literal(const QString &text)
{
    // For example, it's becomes 'it''s'; single-quoted strings expand no variables.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString cleanupScript(const StrayCompanionRule &rule)
{
    QStringList shells;
    // Lowered here so the script can match the parent's lowered name with -contains.
    for (const QString &name : rule.shellImageNames)
        shells.append(literal(name.toLower()));
    QStringList ports;
    for (quint16 port : rule.listeningPorts)
        ports.append(QString::number(port));

    // Errors are silenced globally so a vanished process or denied query does not stop the loop.
    QString script = QStringLiteral("$ErrorActionPreference = 'SilentlyContinue'\n"
                                    "$image = %1\n"
                                    "$marker = %2\n"
                                    "$shells = @(%3)\n")
                         .arg(literal(rule.imageName), literal(rule.commandLineMarker), shells.join(QLatin1Char(',')));
    // Ports are plain numbers, so they are joined into the array unquoted.
    if (!ports.isEmpty()) {
        // Owners of the local listeners, each once.
        script += QStringLiteral(
                      "$ids = Get-NetTCPConnection -State Listen -ErrorAction SilentlyContinue |\n"
                      "  Where-Object { $_.LocalAddress -eq '127.0.0.1' -and @(%1) -contains $_.LocalPort } |\n"
                      "  Select-Object -ExpandProperty OwningProcess -Unique\n"
                      "$candidates = foreach ($id in $ids) {\n"
                      "  Get-CimInstance -ClassName Win32_Process -Filter \"ProcessId = $id\" -ErrorAction SilentlyContinue\n"
                      "}\n")
                      .arg(ports.join(QLatin1Char(',')));
    } else {
        // With no ports, every process on the system is a candidate.
        script += QStringLiteral("$candidates = Get-CimInstance -ClassName Win32_Process -ErrorAction SilentlyContinue\n");
    }
    // A candidate survives if its image or marker does not match, or if its parent is a listed
    // shell created no later than it; a parent missing, renamed or without creation dates leads to
    // a stop.
    script += QStringLiteral(
        "foreach ($process in $candidates) {\n"
        "  if (-not $process) { continue }\n"
        "  if (-not $process.Name -or $process.Name.ToLowerInvariant() -ne $image.ToLowerInvariant()) { continue }\n"
        "  $commandLine = [string]$process.CommandLine\n"
        "  if ($commandLine.IndexOf($marker, [System.StringComparison]::OrdinalIgnoreCase) -lt 0) { continue }\n"
        "  $parent = Get-CimInstance -ClassName Win32_Process -Filter \"ProcessId = $($process.ParentProcessId)\" -ErrorAction SilentlyContinue\n"
        // Process ids are reused: a shell that started after the companion is not its parent.
        "  $isShell = $parent -and $parent.Name -and ($shells -contains $parent.Name.ToLowerInvariant())\n"
        "  $startedBefore = $parent.CreationDate -and $process.CreationDate -and ($parent.CreationDate -le $process.CreationDate)\n"
        "  if ($isShell -and $startedBefore) { continue }\n"
        "  Stop-Process -Id $process.ProcessId -Force -ErrorAction SilentlyContinue\n"
        "}\n");
    // Example: ports 8080 and 8081 give @(8080,8081) in the listener filter.
    return script;
}

} // namespace

QCoro::Task<> stopStrayCompanions(StrayCompanionRule rule)
{
    // The script is silent on purpose; whatever it printed or returned is ignored.
    co_await runPowerShellScript(cleanupScript(rule));
}

} // namespace orvex::platform
