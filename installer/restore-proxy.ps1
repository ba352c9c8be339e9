# Puts the user's own proxy setting back from a backup that a running or
# crashed OrvexProxy left behind, the way the application restores it: a
# saved null deletes the value, a DWORD goes back as a DWORD, every other type
# as a string with the saved text. The backup is deleted only when every value
# is back. The backup's path comes through the environment.
$ErrorActionPreference = 'Stop'
$file = $env:ORVEXPROXY_PROXY_BACKUP
if (-not $file -or -not (Test-Path -LiteralPath $file)) { exit 0 }
$backup = Get-Content -LiteralPath $file -Raw -Encoding UTF8 | ConvertFrom-Json
$key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
$names = [ordered]@{
  proxyEnable = 'ProxyEnable'; proxyServer = 'ProxyServer'; proxyOverride = 'ProxyOverride'
  autoConfigUrl = 'AutoConfigURL'; autoDetect = 'AutoDetect'
}
if (-not (Test-Path -LiteralPath $key)) { New-Item -Path $key -Force | Out-Null }
foreach ($entry in $names.GetEnumerator()) {
  $saved = $backup.($entry.Key)
  if ($null -eq $saved) {
    Remove-ItemProperty -LiteralPath $key -Name $entry.Value -ErrorAction SilentlyContinue
    continue
  }
  $type = ([string]$saved.type).ToUpperInvariant()
  $text = [string]$saved.value
  if ($type -eq 'REG_DWORD') {
    [uint32]$number = 0
    if ($text -match '^0[xX]([0-9a-fA-F]{1,8})$') { $number = [Convert]::ToUInt32($Matches[1], 16) }
    elseif ($text -match '^[0-9]+$' -and [uint64]$text -le [uint32]::MaxValue) { $number = [uint32]$text }
    $signed = [BitConverter]::ToInt32([BitConverter]::GetBytes($number), 0)
    New-ItemProperty -LiteralPath $key -Name $entry.Value -Value $signed -PropertyType DWord -Force | Out-Null
  } else {
    New-ItemProperty -LiteralPath $key -Name $entry.Value -Value $text -PropertyType String -Force | Out-Null
  }
}
# Browsers and the system read the setting again only when told.
$signature = '[DllImport("wininet.dll", SetLastError = true)] public static extern bool InternetSetOption(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);'
try {
  Add-Type -MemberDefinition $signature -Name WinInet -Namespace OrvexProxyUninstall -ErrorAction Stop | Out-Null
  # INTERNET_OPTION_SETTINGS_CHANGED (39), then INTERNET_OPTION_REFRESH (37).
  [void][OrvexProxyUninstall.WinInet]::InternetSetOption([IntPtr]::Zero, 39, [IntPtr]::Zero, 0)
  [void][OrvexProxyUninstall.WinInet]::InternetSetOption([IntPtr]::Zero, 37, [IntPtr]::Zero, 0)
} catch { }
Remove-Item -LiteralPath $file
