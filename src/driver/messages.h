// What the driver provisioning says to the user (progress and errors).
#pragma once

namespace tv::driver {

// Progress: followed by the URL being downloaded.
inline constexpr const char* kTextDownloading = "Загрузка Wintun: ";
// Every source failed: wraps their failures, one per line.
inline constexpr const char* kTextDownloadFailed = "не удалось скачать Wintun";
inline constexpr const char* kTextArchiveTooLarge = "архив Wintun слишком большой";
inline constexpr const char* kTextDigestMismatch = "контрольная сумма Wintun не совпадает; файл не будет загружен";
inline constexpr const char* kTextEntryTooLarge = "слишком большой файл Wintun";
// Followed by the folder's path.
inline constexpr const char* kTextNotPrivate =
    "папку драйвера могут изменять не только администраторы, в ней драйвер не будет загружен: ";
inline constexpr const char* kTextLibraryChanged = "wintun.dll изменился после проверки; он не будет загружен";
inline constexpr const char* kTextMissingFiles = "в архиве нет драйвера amd64 или лицензии";

}  // namespace tv::driver
