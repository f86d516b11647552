#pragma once
// Network repair: stops the core and ends leftover cores, puts the system proxy back, disables
// leftover virtual adapters, drops the fake-IP routes, flushes the DNS cache, then checks that no
// virtual adapter is still up. The scripts are fixed texts: nothing from outside reaches a shell.
#include <string_view>

#include "common/json.h"

namespace qv::core {

inline constexpr std::string_view VIRTUAL_ADAPTER_PATTERN = "wintun|TAP-|TUN|mihomo|Clash|sing-box|WireGuard";

// Disables each matching adapter and prints how many it disabled.
inline constexpr std::string_view kDisableAdaptersScript =
    "$n=0; Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceDescription -match "
    "'wintun|TAP-|TUN|mihomo|Clash|sing-box|WireGuard' } | ForEach-Object { try { Disable-NetAdapter -Name "
    "$_.Name -Confirm:$false -ErrorAction Stop; $n++ } catch {} }; Write-Output $n";
// Prints how many matching adapters are still up.
inline constexpr std::string_view kCountAdaptersUpScript =
    "$c=(Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.Status -eq 'Up' -and "
    "$_.InterfaceDescription -match 'wintun|TAP-|TUN|mihomo|Clash|sing-box|WireGuard' } | "
    "Measure-Object).Count; "
    "Write-Output $c";
inline constexpr std::string_view kFakeIpRoutesCommand =
    "route delete 198.18.0.0 mask 255.255.0.0 >nul 2>&1 & route delete 198.19.0.0 mask 255.255.0.0 >nul 2>&1 "
    "& "
    "echo ok";

// {hint, ok, steps}: six step lines in step order. Never fails. ok only when the final check ran
// and found no adapter still up.
json net_repair();

}  // namespace qv::core
