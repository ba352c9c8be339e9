# Ends every running program started from the installation folder (the
# shell and its companions), so their files can be replaced or removed.
# The folder comes through the environment: no quoting of user paths.
$ErrorActionPreference = 'SilentlyContinue'
$folder = $env:ORVEXPROXY_INSTALL_DIR
if (-not $folder) { exit 0 }
$prefix = $folder.TrimEnd('\') + '\'
Get-Process | Where-Object { $_.Path -and $_.Path.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase) } |
  Stop-Process -Force
