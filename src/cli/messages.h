// What the program says to the user, in one place. Results meant for other
// programs (JSON, links, keys, "ok") and the diagnostics text are not here.
#pragma once

namespace tv::cli {

// The command line itself.
inline constexpr const char* kTextUsage = "использование: torvane ";
inline constexpr const char* kTextHelpHead = "использование: torvane КОМАНДА [АРГУМЕНТЫ]\n\nкоманды:\n";
inline constexpr const char* kTextHelpTail =
    "\nкоды выхода: 0 успех, 1 ошибка (сообщение в stderr), 2 неверная командная строка\n";
inline constexpr const char* kTextUnknownCommand = "неизвестная команда";
inline constexpr const char* kTextCannotOpenFile = "не удалось открыть файл: ";
inline constexpr const char* kTextLinkGivenAsFile = "ожидался файл, а не ссылка";
inline constexpr const char* kTextInputTooLarge = "входные данные слишком большие";
inline constexpr const char* kTextCannotReadInput = "не удалось прочитать входные данные";

// One line per command in the help.
inline constexpr const char* kHelpLinkOpen = "вывести профиль из ссылки в виде JSON";
inline constexpr const char* kHelpLinkSeal = "сделать ссылку из файла профиля JSON";
inline constexpr const char* kHelpProfileCheck = "проверить файл профиля JSON: выводит ok или ошибку";
inline constexpr const char* kHelpKeygen = "вывести новую пару ключей WireGuard private_key= и public_key=";
inline constexpr const char* kHelpList = "сохранённые профили: номер, имя, сервер; * отмечает выбранный";
inline constexpr const char* kHelpImport = "открыть ссылку и сохранить её профиль";
inline constexpr const char* kHelpExport = "вывести ссылку сохранённого профиля (по умолчанию выбранного)";
inline constexpr const char* kHelpRemove = "удалить сохранённый профиль";
inline constexpr const char* kHelpSelect = "сделать сохранённый профиль выбранным";
inline constexpr const char* kHelpConnect =
    "подключиться с сохранённым профилем (по умолчанию выбранным) до Ctrl+C; SIGUSR1 или Enter: диагностика";
inline constexpr const char* kHelpOverlayProbe = "войти в оверлей и проверить путь и эхо до адреса";

inline constexpr const char* kHelpInstall =
    "установить сервер VPN по SSH и сохранить его профиль (выбранным); пароли спрашиваются или берутся из "
    "TORVANE_SSH_PASSWORD, TORVANE_SSH_KEY_PASSPHRASE, TORVANE_SUDO_PASSWORD";

inline constexpr const char* kHelpServerClients =
    "клиенты сервера выбранного профиля (через его туннель): * вы, номер, имя, адрес, ключ, добавлен, "
    "последнее рукопожатие, принято и отправлено сервером (байт), роль; затем неиспользованные приглашения";
inline constexpr const char* kHelpServerInvite =
    "вывести новую ссылку-приглашение на сервер выбранного профиля (одноразовую, по умолчанию на 7 дней)";
inline constexpr const char* kHelpServerRevoke = "отозвать доступ клиента или приглашение по номеру (от 4 цифр)";
inline constexpr const char* kHelpServerRename = "переименовать клиента или приглашение";

// import of an invitation, the server's clients.
inline constexpr const char* kTextNoInvitations = "эта сборка torvane не принимает приглашения";
inline constexpr const char* kTextRedeemTimedOut = "сервер приглашения не ответил за 2 минуты";
inline constexpr const char* kTextRoleOwner = "владелец";
inline constexpr const char* kTextRoleClient = "клиент";
inline constexpr const char* kTextPendingInvitation = "приглашение до ";
inline constexpr const char* kTextNever = "-";

// install.
inline constexpr const char* kTextAskSshPassword = "Пароль SSH для ";
inline constexpr const char* kTextAskKeyPassphrase = "Пароль приватного ключа: ";
inline constexpr const char* kTextAskSudoPassword = "Пароль sudo (пусто: sudo без пароля): ";
inline constexpr const char* kTextProbing = "Проверка SSH сервера…";
inline constexpr const char* kTextFingerprint = "Отпечаток SSH ключа сервера: ";
inline constexpr const char* kTextTrustQuestion =
    "Сверьте отпечаток с сервером. Доверять ключу и установить Torvane? [да/нет]: ";
inline constexpr const char* kTextDeclined = "установка отменена: ключ сервера не подтверждён";
inline constexpr const char* kTextInstallTimedOut = "установка остановлена: не завершилась за отведённое время";
inline constexpr const char* kTextFingerprintMismatch =
    "отпечаток SSH сервера не совпадает с --yes-fingerprint; установка остановлена";
inline constexpr const char* kTextNeedConfirmation =
    "подтвердите отпечаток SSH сервера: нужен терминал или --yes-fingerprint";
inline constexpr const char* kTextInstalled = "Профиль сохранён:";

// Saved profiles.
inline constexpr const char* kTextCannotOpenProfiles = "Не удалось открыть профили: ";
inline constexpr const char* kTextCannotSaveSettings = "Не удалось сохранить настройки: ";
inline constexpr const char* kTextNoProfiles = "нет сохранённых профилей";
// Windows: connect from a console that is not elevated.
inline constexpr const char* kTextNeedAdmin =
    "для подключения нужны права администратора: запустите командную строку от имени администратора";
inline constexpr const char* kTextNoProfileNumber = "нет профиля с номером ";

// connect.
inline constexpr const char* kTextNoData = "нет данных";

// overlay probe.
inline constexpr const char* kTextBadNodeKey = "неверный ключ узла Yggdrasil";
inline constexpr const char* kTextProbeNotNodeAddress = "ADDRESS должен быть адресом узла оверлея (200::/8)";
inline constexpr const char* kTextProbeAddress = "адрес ";
inline constexpr const char* kTextProbeWriteFailed = "не удалось отправить эхо: ";
inline constexpr const char* kTextProbeEchoReply = "эхо-ответ seq %u время %.2f мс";
inline constexpr const char* kTextProbePeeringUp = "пир подключён ";
inline constexpr const char* kTextProbePathTo = "путь к ";
inline constexpr const char* kTextProbeAfter = " через ";
inline constexpr const char* kTextProbeMs = " мс";
inline constexpr const char* kTextProbeNoPeering = "нет связи ни с одним пиром";
inline constexpr const char* kTextProbeNoPath = "нет пути к ";
inline constexpr const char* kTextProbeAnswered = "ответов на эхо: %d из %d";

}  // namespace tv::cli
