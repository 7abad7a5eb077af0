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

}  // namespace tv::provision
