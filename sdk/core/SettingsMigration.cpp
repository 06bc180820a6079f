/*
 * Carries one group of a Qt INI file over into the global settings store and stamps the key with a
 * version so that the work is not repeated. The file's text is cut into raw key and value pairs
 * for the wanted section, each value is unquoted, and it is then converted to the type of the
 * matching parameter in the caller's configuration. Values and version are written within a single
 * modification of the store. The caller's configuration decides which entries are looked for, so
 * other entries in the INI group are ignored.
 */
#include "sdk/core/SettingsMigration.h"

#include "sdk/core/File.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/StringUtils.h"

#include <cstdlib>

namespace Talvoren {

namespace {

constexpr const char* settingsMigrationCategory = "Core.SettingsMigration";
constexpr uint64_t maximumQtFileSize = uint64_t(4) << 20;

/// A Qt INI value without its quotes and escapes; nothing for the encoded
/// forms of non-text types ("@Variant(...)", "@ByteArray(...)").
std::optional<std::string> unquote(std::string_view raw)
{
	std::string value = String::trimCopy(raw);
	if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
	{
		std::string out;
		for (size_t i = 1; i + 1 < value.size(); ++i)
		{
			char c = value[i];
			// The bound keeps the closing quote from being taken as an escaped character: a
			// backslash directly before it is copied as it stands.
			if (c == '\\' && i + 2 < value.size())
			{
				char next = value[++i];
				out += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
			}
			else
				out += c;
		}
		return out;
	}
	if (!value.empty() && value.front() == '@')
		return std::nullopt;
	return value;
}

/// The value in the stored text form of the parameter's type, or nothing when it does not convert.
std::optional<std::string> convertFor(const Properties& current, const std::string& key, const std::string& legacy)
{
	// The declared kind decides first; the current value's text is consulted only when no kind
	// below matches.
	const int kind = current.paramType(key);
	const std::string currentText = current.paramText(key).value_or("");
	auto asInt = [&]() -> std::optional<std::string> {
		if (auto v = String::toInt(legacy))
			return std::to_string(*v);
		return std::nullopt;
	};
	auto asBool = [&]() -> std::optional<std::string> {
		if (auto v = String::toBool(legacy))
			return std::string(*v ? "1" : "0");
		return std::nullopt;
	};
	auto asDouble = [&]() -> std::optional<std::string> {
		if (auto v = String::toDouble(legacy))
			return String::fromDouble(*v);
		return std::nullopt;
	};

	if (kind == 8)
	{
		std::optional<int> index = String::toInt(legacy);
		if (!index)
			return std::nullopt;
		std::string labels = current.paramAttribute(key, "values");
		size_t count = String::split(labels, ",", String::TrimParts).size();
		// With labels "a, b, c" the indexes 0 to 2 pass and 3 is refused. Without labels there is
		// nothing to check against, so any integer passes.
		if (!labels.empty() && (*index < 0 || static_cast<size_t>(*index) >= count))
			return std::nullopt;
		return std::to_string(*index);
	}
	if (kind == 2)
		return asBool();
	if (kind == 3)
		return asInt();
	if (kind == 4)
		return asDouble();
	// No kind: the current value's text tells the type.
	if (currentText == "0" || currentText == "1")
	{
		// A current text of 0 or 1 fits both an integer and a flag. Trying the integer first keeps
		// an older 2 as 2 instead of reducing it to a flag.
		if (auto v = asInt())
			return v;
		return asBool();
	}
	// Asked before the double test, because the text of a whole number would read as a double too.
	if (String::toInt(currentText))
		return asInt();
	if (String::toDouble(currentText))
		return asDouble();
	return legacy;
}

}    // namespace

int SettingsMigration::version(const std::string& key)
{
	return GlobalSettings::version(key);
}

Filesystem::Path SettingsMigration::qtSettingsFile()
{
	// A variable that is set but empty counts as unset.
	if (const char* file = std::getenv("TALVOREN_QT_SETTINGS_FILE"); file && *file)
		return Filesystem::Path(file);
	const char* xdg = std::getenv("XDG_CONFIG_HOME");
	// A relative XDG_CONFIG_HOME is passed over in favour of .config under the home directory.
	Filesystem::Path base = (xdg && *xdg == '/') ? Filesystem::Path(xdg) : Filesystem::Path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".config";
	return base / "Talvoren" / "Talvoren.conf";
}

std::optional<std::map<std::string, std::string>> SettingsMigration::readQtGroup(std::string_view iniText, const std::string& group)
{
	// Stays without a value until the section header is met, so a section with no entries yields
	// an empty map, which callers can tell from an absent section.
	std::optional<std::map<std::string, std::string>> entries;
	bool inGroup = false;
	for (std::string line : String::split(iniText, "\n"))
	{
		String::trim(line);
		if (line.empty() || line.front() == ';' || line.front() == '#')
			continue;
		if (line.front() == '[' && line.back() == ']')
		{
			inGroup = line.substr(1, line.size() - 2) == group;
			// Created only once: a section that appears again adds to the same map, and a repeated
			// key takes the later value.
			if (inGroup && !entries)
				entries.emplace();
			continue;
		}
		if (!inGroup)
			continue;
		// Splits at the first equals sign, so the value may contain further ones.
		size_t equals = line.find('=');
		if (equals == std::string::npos)
			continue;
		std::string key = String::trimCopy(line.substr(0, equals));
		if (std::optional<std::string> value = unquote(line.substr(equals + 1)))
			(*entries)[key] = *value;
	}
	return entries;
}

bool SettingsMigration::migrateQt(const std::string& qtGroup, const std::string& key, const Properties& current)
{
	if (version(key) >= currentVersion)
		return false;

	// Remains empty when the file is missing, cannot be read or lacks the group; the version is
	// still stamped below in those cases.
	std::optional<std::map<std::string, std::string>> legacy;
	Filesystem::Path file = qtSettingsFile();
	if (file.isFile())
	{
		if (std::optional<ByteBuffer> bytes = file.asFile().readAll(maximumQtFileSize))
			legacy = readQtGroup(bytes->asStringView(), qtGroup);
	}

	int migrated = 0;
	bool written = GlobalSettings::modify([&](Properties& root) {
		if (legacy)
		{
			Properties* groups = root.subProperties("groups", true);
			Properties* stored = groups->subProperties(key);
			if (!stored)
			{
				// A key with no stored block starts as a copy of the current configuration, so
				// parameters without an older value keep their current ones.
				Properties start(current);
				start.setName(key);
				stored = groups->addSubProperties(start);
			}
			for (const std::string& param : current.paramKeys())
			{
				auto found = legacy->find(param);
				if (found == legacy->end())
					continue;
				std::optional<std::string> text = convertFor(current, param, found->second);
				if (!text)
				{
					Log::logf(Log::Warning, settingsMigrationCategory, "The older setting {}/{} = '{}' does not fit and is not taken over.", qtGroup, param,
							  found->second);
					// One value that does not convert leaves the others unaffected.
					continue;
				}
				// An existing block may lack this parameter; it is first copied from the current
				// configuration, and then its text is replaced.
				if (!stored->hasParam(param))
					stored->copyFrom(current, Properties::CopyDefault, {param});
				stored->setParamText(param, *text);
				++migrated;
			}
		}
		// Set in the same modification as the values and outside the test for older entries, so a
		// key with nothing to take over is marked as done too.
		root.subProperties("versions", true)->setParam(key, currentVersion);
		return true;
	});
	if (!written)
		return false;
	if (legacy)
		Log::logf(Log::Info, settingsMigrationCategory, "Took over {} older setting(s) of group '{}' into '{}'.", migrated, qtGroup, key);
	// Tells whether the group was found, not whether a value was taken: a group without usable
	// entries still gives true.
	return legacy.has_value();
}

}    // namespace Talvoren
