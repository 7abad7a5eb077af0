// What the connection says to the user: its progress and the errors of its
// own making (the system's error texts come on top as they are).
#pragma once

namespace tv::vpn {

// Progress of the run.
inline constexpr const char* kTextConnecting = "Подключение к Yggdrasil…";
inline constexpr const char* kTextProbing = "Проверка WireGuard…";
inline constexpr const char* kTextConnected = "Подключено";

inline constexpr const char* kTextUnsupported = "подключение в этой сборке не поддерживается";
inline constexpr const char* kTextAlreadyConnected = "уже идёт другое подключение на этом компьютере";

// Adapter.
inline constexpr const char* kTextBadAdapterName = "неверное имя адаптера";
inline constexpr const char* kTextCreatingTun = "создание адаптера TUN";
inline constexpr const char* kTextBadPacketSize = "неверный размер IP пакета";
inline constexpr const char* kTextNotTun = "адаптер не TUN";
inline constexpr const char* kTextCreatingWintun = "создание адаптера Wintun";
inline constexpr const char* kTextStartingWintun = "запуск Wintun";
// Windows: the adapter got no IPv4 interface in time.
inline constexpr const char* kTextNoIpInterface = "у адаптера Wintun не появился интерфейс IPv4";
// Windows: followed by the address, a dash and the name of the interface
// that holds it and is up.
inline constexpr const char* kTextAddressTaken = "адрес уже назначен другому подключённому адаптеру: ";

// Routes and DNS.
inline constexpr const char* kTextNoRoute = "нет маршрута";
inline constexpr const char* kTextDnsSetup = "настройка DNS";
inline constexpr const char* kTextNoResolvectl = "resolvectl не найден";
inline constexpr const char* kTextNoNft = "nft не найден";
inline constexpr const char* kTextDnsGuardLost = "nftables DNS: защита DNS пропала";
// Windows: the DNS leak filters ("WFP DNS: <error>", "фильтр DNS: <error>").
inline constexpr const char* kTextWfpDns = "WFP DNS";
inline constexpr const char* kTextDnsFilter = "фильтр DNS";
// Windows: the fail-closed guard ("защита WFP: <error>", "фильтр защиты:
// <error>") and its line in the diagnostics.
inline constexpr const char* kTextGuardWfp = "защита WFP";
inline constexpr const char* kTextGuardFilter = "фильтр защиты";
inline constexpr const char* kTextGuardOn = "защита: включена";
inline constexpr const char* kTextGuardPeers = "разрешено адресов пиров: ";

}  // namespace tv::vpn
