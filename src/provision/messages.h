// What provisioning says to the user, in one place. Texts after the "SSH: "
// and "SSH проверка сервера: " prefixes are libssh2's own.
#pragma once

namespace tv::provision {

// Request validation.
inline constexpr const char* kTextBadName = "неверное имя профиля";
inline constexpr const char* kTextBadHost = "неверный SSH адрес";
inline constexpr const char* kTextBadPortOrUser = "неверный SSH порт или пользователь";
inline constexpr const char* kTextBadCredentials = "неверные учётные данные";
// The peer rules' own text for a peer that is no URI (peer_uri.cpp).
inline constexpr const char* kTextBadPeer = "неверный URI пира";

// Authentication methods.
inline constexpr const char* kTextKeyUnreadable = "SSH приватный ключ не прочитан; проверьте формат и пароль ключа";
inline constexpr const char* kTextMultiStepAuth = "многошаговая SSH аутентификация не поддерживается";
inline constexpr const char* kTextNeedPasswordOrKey = "нужен пароль SSH или приватный ключ";

// The host-key probe.
inline constexpr const char* kPrefixProbe = "SSH проверка сервера";
inline constexpr const char* kTextNoHostKey = "сервер не прислал SSH ключ";

// The installation.
inline constexpr const char* kPrefixSsh = "SSH";
inline constexpr const char* kTextConfirmFingerprint = "подтвердите отпечаток SSH сервера";
inline constexpr const char* kTextHostKeyChanged = "SSH ключ сервера изменился; установка остановлена";
inline constexpr const char* kTextConnecting = "SSH: подключение и аутентификация…";
inline constexpr const char* kTextBadReply = "сервер прислал неверный ответ установки";
inline constexpr const char* kTextInternalFailure = "внутренняя ошибка установки сервера";
inline constexpr const char* kTextNotFinished =
    "установка по SSH не завершена; проверьте sudo/root и наличие Python 3 на сервере";

// The clients service.
inline constexpr const char* kTextNoTunnel = "сервер не отвечает через туннель: сначала подключитесь с этим профилем";
inline constexpr const char* kTextClientsNoAnswer = "служба клиентов сервера не ответила";
inline constexpr const char* kTextClientsNotRunning =
    "служба клиентов на сервере не запущена: переустановите сервер этой версией Torvane";
inline constexpr const char* kTextTunnelOnly = "управлять клиентами сервера можно только через его туннель";
inline constexpr const char* kTextClientsBadReply = "служба клиентов сервера прислала неверный ответ";
inline constexpr const char* kTextClientsUnknown = "служба клиентов сервера отказала: ";
inline constexpr const char* kTextClientsOld =
    "служба клиентов сервера не поняла запрос; переустановите сервер этой версией Torvane";
inline constexpr const char* kTextInvalidToken =
    "приглашение недействительно: оно уже использовано, истекло или отозвано";
inline constexpr const char* kTextRateLimited = "слишком много попыток; повторите через минуту";
inline constexpr const char* kTextServerBusy = "сервер занят (возможно, идёт установка); повторите позже";
inline constexpr const char* kTextNotOwner = "управлять клиентами сервера может только его владелец";
inline constexpr const char* kTextNotClient = "сервер не знает этого клиента: возможно, его доступ отозван";
inline constexpr const char* kTextWrongServer =
    "туннель ведёт к другому серверу: подключитесь с профилем этого сервера";
inline constexpr const char* kTextNoAddresses = "на сервере закончились адреса клиентов";
inline constexpr const char* kTextKeyTaken = "этот ключ уже зарегистрирован на сервере";
inline constexpr const char* kTextClientNotFound = "нет клиента или приглашения с таким номером";
inline constexpr const char* kTextAmbiguousId = "номер подходит к нескольким записям; укажите больше цифр";
inline constexpr const char* kTextRevokeSelf = "нельзя отозвать доступ того клиента, с которого идёт запрос";
inline constexpr const char* kTextTooManyInvitations = "слишком много неиспользованных приглашений; отзовите лишние";
inline constexpr const char* kTextBadClientName = "неверное имя: не больше 160 байт, без управляющих символов";
inline constexpr const char* kTextClientsFailed =
    "служба клиентов сервера не выполнила запрос; проверьте torvane-clients.service";
inline constexpr const char* kTextBadClientId = "неверный номер: от 4 до 32 шестнадцатеричных цифр";
inline constexpr const char* kTextBadDays = "срок приглашения: от 1 до 30 дней";
inline constexpr const char* kTextServerMismatch = "ответ пришёл не от сервера приглашения";
inline constexpr const char* kTextReachingServer = "Поиск сервера в сети Yggdrasil…";
inline constexpr const char* kTextRedeeming = "Регистрация ключа на сервере…";

}  // namespace tv::provision
