# What only a real Windows 10/11 machine can show about a connection: run as
# administrator on a test machine with a working profile saved for this user.
#
#   powershell -ExecutionPolicy Bypass -File windows-check.ps1 -Cli C:\path\torvane-cli.exe [-Profile 0]
#
# It records the network state, starts `torvane-cli connect` in a console of
# its own, and once the adapter is up lists and checks what the connection
# changed: the adapter (fixed GUID), its addresses and interface settings, the
# split and bypass routes, the DNS server, the WFP filters, a DNS query past
# the tunnel (must fail) and the driver folder's access. Then it asks you to
# press Ctrl+C in the connection's console, and checks that nothing is left:
# no adapter, none of its routes or filters, the bypass routes gone within
# their 30 s. Every check prints PASS or FAIL; the exit code is the number of
# failures. It changes nothing itself.
param(
  [Parameter(Mandatory = $true)][string]$Cli,
  [int]$Profile = -1,
  [string]$OutsideResolver = "9.9.9.9",
  [int]$UpTimeoutSeconds = 120
)

$ErrorActionPreference = "Stop"
$failures = 0
function Check([string]$what, [bool]$ok, [string]$detail = "") {
  if ($ok) { Write-Host "PASS  $what" -ForegroundColor Green }
  else { Write-Host "FAIL  $what  $detail" -ForegroundColor Red; $script:failures++ }
}

$principal = [Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "run this from an elevated PowerShell"
}

$adapterName = "Torvane"
$adapterGuid = "{2B9514B3-D6E5-4C1E-A389-2A94F8782D72}"
$splits = @("0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1")
$driverRoot = Join-Path $env:ProgramData "Torvane"
$driverDir = Join-Path $driverRoot "driver-0.14.1-amd64"

function WfpFilterCount {
  $file = Join-Path $env:TEMP "torvane-wfp-filters.xml"
  netsh wfp show filters file="$file" | Out-Null
  $count = (Select-String -Path $file -Pattern "<name>Torvane" -SimpleMatch -ErrorAction SilentlyContinue | Measure-Object).Count
  Remove-Item $file -ErrorAction SilentlyContinue
  return $count
}

Write-Host "== before"
$routesBefore = Get-NetRoute | ForEach-Object { "$($_.DestinationPrefix) $($_.NextHop) $($_.InterfaceIndex)" }
$dnsBefore = Get-DnsClientServerAddress | Where-Object { $_.InterfaceAlias -ne $adapterName } |
  ForEach-Object { "$($_.InterfaceAlias) $($_.AddressFamily) $($_.ServerAddresses -join ',')" }
Check "no adapter $adapterName before connecting" ($null -eq (Get-NetAdapter -Name $adapterName -ErrorAction SilentlyContinue))
Check "no Torvane WFP filters before connecting" ((WfpFilterCount) -eq 0)

Write-Host "== connecting"
$arguments = @("connect")
if ($Profile -ge 0) { $arguments += "$Profile" }
$proc = Start-Process -FilePath $Cli -ArgumentList $arguments -PassThru
$deadline = (Get-Date).AddSeconds($UpTimeoutSeconds)
$adapter = $null
while ((Get-Date) -lt $deadline -and -not $proc.HasExited) {
  $adapter = Get-NetAdapter -Name $adapterName -ErrorAction SilentlyContinue
  if ($adapter -and $adapter.Status -eq "Up" -and
      (Get-NetRoute -InterfaceAlias $adapterName -DestinationPrefix "128.0.0.0/1" -ErrorAction SilentlyContinue)) { break }
  Start-Sleep -Milliseconds 500
}
Check "adapter up with its routes within $UpTimeoutSeconds s" ($adapter -and $adapter.Status -eq "Up") "(see the connection's console)"
if (-not $adapter) { exit $failures }

Write-Host "== while connected"
$adapter | Format-List Name, InterfaceDescription, InterfaceGuid, ifIndex, Status, MtuSize
Check "adapter GUID is the fixed one" ($adapter.InterfaceGuid -eq $adapterGuid) $adapter.InterfaceGuid

$addresses = Get-NetIPAddress -InterfaceAlias $adapterName -ErrorAction SilentlyContinue
$addresses | Format-Table IPAddress, PrefixLength, AddressFamily, AddressState, PrefixOrigin -AutoSize
Check "one IPv4 /32 address" (($addresses | Where-Object { $_.AddressFamily -eq "IPv4" -and $_.PrefixLength -eq 32 }).Count -eq 1)
$ipv6Off = ((Get-ItemProperty "HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters" -Name DisabledComponents -ErrorAction SilentlyContinue).DisabledComponents -band 0x11) -ne 0
if ($ipv6Off) {
  Write-Host "IPv6 is turned off on this machine (DisabledComponents): an IPv4-only connection is expected"
} else {
  Check "fdfe:7967:6700::1/128 present and preferred (not tentative)" (
    ($addresses | Where-Object { $_.IPAddress -eq "fdfe:7967:6700::1" -and $_.PrefixLength -eq 128 -and $_.AddressState -eq "Preferred" }).Count -eq 1)
}
$interfaces = Get-NetIPInterface -InterfaceAlias $adapterName
$interfaces | Format-Table AddressFamily, NlMtu, InterfaceMetric, AutomaticMetric, DadTransmits -AutoSize
foreach ($i in $interfaces) {
  Check "$($i.AddressFamily): metric 1, automatic metric off, DAD off" (
    $i.InterfaceMetric -eq 1 -and $i.AutomaticMetric -eq "Disabled" -and $i.DadTransmits -eq 0)
}

$routes = Get-NetRoute -InterfaceAlias $adapterName -ErrorAction SilentlyContinue
$routes | Format-Table DestinationPrefix, NextHop, RouteMetric, ValidLifetime -AutoSize
foreach ($s in $splits) {
  if ($ipv6Off -and $s.Contains(":")) { continue }
  Check "split route $s on the adapter" ($null -ne ($routes | Where-Object { $_.DestinationPrefix -eq $s }))
}
$bypasses = Get-NetRoute | Where-Object {
  ($_.DestinationPrefix -like "*/32" -or $_.DestinationPrefix -like "*/128") -and $_.InterfaceAlias -ne $adapterName -and
  $_.ValidLifetime.TotalSeconds -le 30 -and $_.ValidLifetime.TotalSeconds -gt 0 }
$bypasses | Format-Table DestinationPrefix, NextHop, InterfaceAlias, ValidLifetime -AutoSize
Check "bypass host routes to the peers, living at most 30 s" ($bypasses.Count -ge 1)

$dns = Get-DnsClientServerAddress -InterfaceAlias $adapterName -AddressFamily IPv4
$dns | Format-Table InterfaceAlias, ServerAddresses -AutoSize
Check "the profile's DNS server on the adapter" ($dns.ServerAddresses.Count -ge 1)

$filters = WfpFilterCount
Write-Host "Torvane WFP filters: $filters"
Check "WFP filters in place (DNS and the fail-closed guard)" ($filters -ge 2)
$leaked = $true
try { Resolve-DnsName example.com -Server $OutsideResolver -DnsOnly -QuickTimeout -ErrorAction Stop | Out-Null }
catch { $leaked = $false }
Check "a DNS query to $OutsideResolver past the tunnel fails" (-not $leaked)

foreach ($dir in @($driverRoot, $driverDir)) {
  if (-not (Test-Path $dir)) { Write-Host "$dir does not exist (an installed wintun.dll is in use)"; continue }
  $item = Get-Item $dir -Force
  $acl = Get-Acl $dir
  $acl.Access | Format-Table IdentityReference, FileSystemRights, AccessControlType, IsInherited -AutoSize
  Write-Host "owner: $($acl.Owner)"
  $writers = $acl.Access | Where-Object {
    $_.AccessControlType -eq "Allow" -and
    $_.IdentityReference -notmatch "SYSTEM|Administrators|TrustedInstaller|CREATOR OWNER" -and
    ($_.FileSystemRights -band ([Security.AccessControl.FileSystemRights]"Write, Delete, DeleteSubdirectoriesAndFiles, ChangePermissions, TakeOwnership")) }
  Check "$dir owned by Administrators, protected, nobody else may change it" (
    $acl.Owner -match "Administrators" -and $acl.AreAccessRulesProtected -and -not $writers -and
    -not ($item.Attributes -band [IO.FileAttributes]::ReparsePoint))
}

Write-Host ""
Read-Host "== press Ctrl+C in the connection's console, wait for it to close, then press Enter here"
if (-not $proc.HasExited) { $proc.WaitForExit(60000) | Out-Null }
Check "the connection's program has exited" $proc.HasExited

Write-Host "== after"
Check "adapter gone" ($null -eq (Get-NetAdapter -Name $adapterName -ErrorAction SilentlyContinue))
Check "no Torvane WFP filters left" ((WfpFilterCount) -eq 0)
$dnsAfter = Get-DnsClientServerAddress | Where-Object { $_.InterfaceAlias -ne $adapterName } |
  ForEach-Object { "$($_.InterfaceAlias) $($_.AddressFamily) $($_.ServerAddresses -join ',')" }
Check "other interfaces' DNS servers as before" ((Compare-Object $dnsBefore $dnsAfter | Measure-Object).Count -eq 0)
Start-Sleep -Seconds 35
$routesAfter = Get-NetRoute | ForEach-Object { "$($_.DestinationPrefix) $($_.NextHop) $($_.InterfaceIndex)" }
$extra = Compare-Object $routesBefore $routesAfter | Where-Object { $_.SideIndicator -eq "=>" }
$extra | Format-Table InputObject -AutoSize
Check "no route left 35 s after the end (bypasses expire in 30 s)" (($extra | Measure-Object).Count -eq 0)

Write-Host ""
Write-Host "failures: $failures"
exit $failures
