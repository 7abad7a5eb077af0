// Everything the desktop program says to the user.
#pragma once

namespace tv::gui {

inline constexpr const char* kAppName = "Torvane";
inline constexpr const char* kMainTitle = "Torvane · 0.1.0";
inline constexpr const char* kFirstLogLine = "Torvane 0.1.0 · Windows";

// Start-up.
inline constexpr const char* kTextNeedAdmin = "Для виртуального адаптера нужны права администратора: ";
inline constexpr const char* kTextAlreadyRunning = "Torvane уже запущен.";
// Shown by Windows while it waits for the connection to close at sign-out or
// shutdown.
inline constexpr const char* kTextClosingForShutdown = "Torvane закрывает VPN-подключение…";
// The elevated copy runs as another user than the desktop's (a standard user
// typed an administrator's password): followed by that user's name.
inline constexpr const char* kTextOtherUser =
    "Torvane запущен от имени другого пользователя, и профили будут его, а не ваши: ";
inline constexpr const char* kTextCannotOpenProfiles = "Не удалось открыть профили: ";
inline constexpr const char* kTextCannotSave = "Не удалось сохранить настройки: ";

// Main window.
inline constexpr const char* kTextSubtitle = "СВОБОДА СОЕДИНЕНИЯ";
inline constexpr const char* kTextIdle = "Не подключено";
inline constexpr const char* kTextConnectingStart = "Подключение…";
inline constexpr const char* kTextDisconnecting = "Отключение…";
inline constexpr const char* kTextFailed = "Не удалось подключиться";
inline constexpr const char* kTextStopped = "Соединение остановлено";
inline constexpr const char* kTextErrorSuffix = "\n\nОшибка: ";
inline constexpr const char* kTextHintEmpty = "Добавьте подключение через +";
inline constexpr const char* kTextHintDisconnect = "Нажмите, чтобы отключиться";
inline constexpr const char* kTextHintConnect = "Нажмите, чтобы подключиться";
inline constexpr const char* kTextRemove = "Удалить";
inline constexpr const char* kTextNoProfiles = "Нет сохранённых подключений";
inline constexpr const char* kTextLogLink = "Журнал подключения";
inline constexpr const char* kTextAllowLan = "Разрешить локальную сеть";
inline constexpr const char* kTextRemoveQuestion = "Удалить профиль «";
inline constexpr const char* kTextRemoveQuestionEnd = "»?";

// Add window, link mode.
inline constexpr const char* kTitleAdd = "Добавить подключение";
inline constexpr const char* kTextLinkLabel = "Импортируйте полную ссылку или приглашение ygg://";
inline constexpr const char* kTextImport = "Импортировать";
inline constexpr const char* kTextSshInstall = "Установка по SSH";
inline constexpr const char* kTextExport = "Экспорт ygg://";
inline constexpr const char* kTextLinkWarning = "Полная ссылка даёт доступ к VPN.";
inline constexpr const char* kTextOneDevice = "Один профиль используйте на одном устройстве одновременно.";
inline constexpr const char* kTextAddProfileFirst = "Сначала добавьте профиль";
inline constexpr const char* kTextLinkCopied = "Ссылка скопирована. Получатель полной ссылки сможет подключиться.";
inline constexpr const char* kTextProfileAdded = "Добавлен профиль: ";

// Add window, server form.
inline constexpr const char* kTitleServer = "Установить Yggdrasil + WireGuard";
inline constexpr const char* kTextFormNote = "Debian / Ubuntu · root или sudo · данные SSH не сохраняются";
inline constexpr const char* kTextContinue = "Продолжить";
inline constexpr const char* kTextCancel = "Отмена";
inline constexpr const char* kTextBadPort = "Неверный SSH порт";
inline constexpr const char* kTextBadKeyFile = "Неверный файл ключа";
inline constexpr const char* kTextCheckingServer = "Проверка SSH сервера…";
inline constexpr const char* kTitleCheckServer = "Проверка SSH сервера";
inline constexpr const char* kTextTrustQuestion = "Сверьте отпечаток с сервером. Доверять ключу и установить Torvane?";
inline constexpr const char* kTextInstalling = "Установка на сервер…";
inline constexpr const char* kTextServerReady = "Сервер готов";

// The server's clients: the export's choice, invitations, the clients window.
inline constexpr const char* kTextExportChoice = "Экспорт даёт:";
inline constexpr const char* kTextExportInvitation = "Приглашение";
inline constexpr const char* kTextExportFullCopy = "Полная копия";
inline constexpr const char* kTitleInvite = "Приглашение";
inline constexpr const char* kTextInviteConnectFirst =
    "Приглашение делается через подключение к серверу этого профиля. Подключиться к «";
inline constexpr const char* kTextInviteConnectFirstEnd = "» сейчас?";
inline constexpr const char* kTextInvitationCopied = "Приглашение скопировано. Оно действует один раз, до ";
inline constexpr const char* kTextInvitationCopiedEnd = ".";
inline constexpr const char* kTextRedeeming = "Приглашение: подключение к серверу…";
inline constexpr const char* kTextRedeemed = "Профиль по приглашению добавлен";
inline constexpr const char* kTextClientsLink = "Клиенты сервера";
inline constexpr const char* kTitleClients = "Клиенты сервера · ";
inline constexpr const char* kTextClientsLoading = "Загрузка списка клиентов…";
inline constexpr const char* kTextClientsOwner = "Вы владелец сервера: можно приглашать и отзывать клиентов.";
inline constexpr const char* kTextClientsNotOwner = "Вы клиент этого сервера: список и приглашения доступны владельцу.";
inline constexpr const char* kTextClientsOffline =
    "Список клиентов доступен через подключение к серверу: подключитесь с этим профилем.";
inline constexpr const char* kTextClientsRefresh = "Обновить";
inline constexpr const char* kTextClientsRevoke = "Отозвать";
inline constexpr const char* kTextClientsInvite = "Пригласить";
inline constexpr const char* kTextClientsNameLabel = "Имя приглашённого (видно в списке)";
inline constexpr const char* kTextClientsHint = "Приглашение действует один раз; получатель импортирует его в Torvane.";
inline constexpr const char* kTextRevokeQuestion = "Отозвать доступ «";
inline constexpr const char* kTextRevokeQuestionEnd = "»? Клиент сразу потеряет подключение к серверу.";
inline constexpr const char* kTextRevokeInvitationQuestion = "Отменить приглашение «";
inline constexpr const char* kTextRevokeInvitationQuestionEnd = "»?";
inline constexpr const char* kTextNoName = "(без имени)";
inline constexpr const char* kTextPendingInvitation = "приглашение до ";
inline constexpr const char* kTextRoleOwner = "владелец";
inline constexpr const char* kTextRoleYou = "это вы";
inline constexpr const char* kTextHandshake = "связь ";
inline constexpr const char* kTextNoHandshake = "без связи";
inline constexpr const char* kTextReceived = "принято ";
inline constexpr const char* kTextSent = "отправлено ";
inline constexpr const char* kUnitBytes[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};

// Log window.
inline constexpr const char* kTitleLog = "Журнал подключения";
inline constexpr const char* kTextCopy = "Скопировать";
inline constexpr const char* kTextClose = "Закрыть";
inline constexpr const char* kTextDiagnosticsHeading = "\n\nДиагностика VPN:\n";

// Export window: the link as a QR code.
inline constexpr const char* kTitleExport = "Ссылка на профиль";
inline constexpr const char* kTextQrHint =
    "Отсканируйте код камерой другого устройства или передайте ссылку из буфера обмена.";
inline constexpr const char* kTextQrDense = "Код очень плотный: если камера его не читает, передайте ссылку текстом.";
inline constexpr const char* kTextQrTooLong = "Ссылка слишком длинная для QR-кода: передайте её текстом.";

// Start at login: the scheduled task (its name gets the account).
inline constexpr const char* kTaskNamePrefix = "Запуск при входе ";
inline constexpr const char* kTaskDescription = "Запускает Torvane в области уведомлений при входе пользователя ";

// The connection run's text while it reconnects (the supervisor's).
inline constexpr const char* kTextReconnecting = "Переподключение…";

// Tray icon: its menu, settings and notices.
inline constexpr const char* kTextTrayConnect = "Подключить";
inline constexpr const char* kTextTrayDisconnect = "Отключить";
inline constexpr const char* kTextTrayProfiles = "Профиль";
inline constexpr const char* kTextTrayShow = "Открыть Torvane";
inline constexpr const char* kTextTrayExit = "Выход";
inline constexpr const char* kTextStartAtLogin = "Запускать при входе в Windows";
inline constexpr const char* kTextConnectAtStart = "Подключаться при запуске";
inline constexpr const char* kTextCannotStartAtLogin = "Не удалось настроить запуск при входе: ";
inline constexpr const char* kTextStartAtLoginNeedsInstall =
    "он доступен только установленному Torvane (в папке, которую меняют лишь администраторы, как Program Files)";
inline constexpr const char* kTextNoticeConnected = "Подключено";
inline constexpr const char* kTextNoticeLost = "Соединение потеряно";
inline constexpr const char* kTextNoticeReconnecting = "Соединение потеряно, переподключение…";
inline constexpr const char* kTextNoticeReconnected = "Соединение восстановлено";
inline constexpr const char* kTextNoticeFailed = "Не удалось подключиться";
inline constexpr const char* kTextStillRunning =
    "Torvane остаётся в области уведомлений, VPN подключён. Выход — в меню значка.";

}  // namespace tv::gui
