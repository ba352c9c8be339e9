# Ends every running program started from the installation folder (the
# shell and its companions), so their files can be replaced or removed.
# The folder comes through the environment: no quoting of user paths.
# The installer is a 32-bit program, so this runs in 32-bit PowerShell, where
# Get-Process has no path for 64-bit processes; WMI reports every one.
$ErrorActionPreference = 'SilentlyContinue'
$folder = $env:ORVEXPROXY_INSTALL_DIR
if (-not $folder) { exit 0 }
$prefix = $folder.TrimEnd('\') + '\'
Get-CimInstance -ClassName Win32_Process |
  Where-Object { $_.ExecutablePath -and $_.ExecutablePath.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase) } |
  ForEach-Object { Stop-Process -Id $_.ProcessId -Force }
