#include "us/calibration/SweepCalibrationDataIO.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/DataList.h"
#include "us/calibration/SweepCalibrationFileDialog.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

namespace Talvoren::US {

namespace {

constexpr const char* sweepCalibrationDataIOCategory = "SweepCalibrationDataIO";

/// The reason goes first (level 3, naming the file), then the message
/// callers and users look for (level 4).
void reportLoadFailure(const Filesystem::Path& path, const std::string& reason, const char* message)
{
	Log::logf(Log::Warning, sweepCalibrationDataIOCategory, "Calibration file '{}': {}", path.str(), reason);
	Log::log(Log::Error, "", message);
}

std::optional<std::string> readDocument(const Filesystem::Path& path)
{
	std::error_code ec;
	if (!std::filesystem::is_regular_file(path.stdPath(), ec))
	{
		reportLoadFailure(path, "not a regular file", "Could not parse properties");
		return std::nullopt;
	}
	const auto size = std::filesystem::file_size(path.stdPath(), ec);
	const size_t limit = PropertiesLimits{}.maxInputBytes;
	if (ec || size > limit)
	{
		reportLoadFailure(path, ec ? ec.message() : fmt::format("{} bytes, more than the limit of {}", size, limit), "Could not parse properties");
		return std::nullopt;
	}
	std::ifstream in(path.stdPath(), std::ios::binary);
	std::string document(static_cast<size_t>(size), '\0');
	if (!in || !in.read(document.data(), static_cast<std::streamsize>(document.size())))
	{
		reportLoadFailure(path, "cannot be read", "Could not parse properties");
		return std::nullopt;
	}
	return document;
}

/// The desktop application's main window, when one is open.
MainWindowBase* sweepCalibrationDataIOMainWindow()
{
	if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
		return nullptr;
	for (QWidget* widget : QApplication::topLevelWidgets())
		if (auto* window = qobject_cast<MainWindowBase*>(widget))
			return window;
	return nullptr;
}

}    // namespace

SweepCalibrationDataIO::SweepCalibrationDataIO() : IoAlgorithm(Load, SingleFile) {}

SweepCalibrationDataIO::~SweepCalibrationDataIO() = default;

bool SweepCalibrationDataIO::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (!data.empty())
		return false;
	if (algorithm)
		*algorithm = new SweepCalibrationDataIO();
	return true;
}

std::optional<SweepCalibrationData> SweepCalibrationDataIO::load(const Filesystem::Path& path)
{
	if (!path.exists())
	{
		reportLoadFailure(path, "no such file", "File does not exist");
		return std::nullopt;
	}
	const auto document = readDocument(path);
	if (!document)
		return std::nullopt;
	// Only the XML form: a text that happens to read as the platform's text
	// form (any note with balanced braces) is no calibration file, and
	// treating it as an empty one would let an export overwrite it.
	std::string error;
	auto tree = PropertiesIO::readXml(*document, &error);
	if (!tree)
	{
		reportLoadFailure(path, error, "Could not parse properties");
		return std::nullopt;
	}
	SweepCalibrationData data;
	data.configure(tree.get());
	// A calibration file holds calibration blocks and nothing else. Anything
	// else (an importer's settings saved under this name, say) is named, so
	// that whoever writes the file back knows what it would lose.
	for (const std::string& key : tree->paramKeys())
		data.noteUnreadBlock("the parameter \"" + key + "\" is no calibration");
	const std::vector<const Properties*> blocks = std::as_const(*tree).subPropertiesList();
	for (size_t i = 0; i < blocks.size(); ++i)
		if (!blocks[i]->name().starts_with("Calibration"))
			data.noteUnreadBlock("block " + std::to_string(i + 1) + " \"" + blocks[i]->name() + "\" is no calibration block");
	if (!data.unreadBlocks().empty())
		SettingRefusals::notice(sweepCalibrationDataIOCategory,
			fmt::format("Calibration file '{}': {} of its contents could not be read as calibrations", path.str(), data.unreadBlocks().size()));
	return data;
}

bool SweepCalibrationDataIO::save(Filesystem::Path path, const SweepCalibrationData& data)
{
	Properties root;
	data.configuration(&root);
	// The format is given: the extension ".ucal" would otherwise choose the text form.
	return PropertiesIO::writeFile(root, path.stdPath(), PropertiesIO::Format::Xml);
}

void SweepCalibrationDataIO::compute()
{
	setStatus(Error);
	const Filesystem::Path path(location());
	auto data = load(path);
	if (!data)
		return;
	// In the desktop application (a main window is open) the file opens for
	// editing. The dialog runs on the application's thread once this has
	// returned; the file was read here, so one that cannot be read still ends
	// as a failure instead of a success that shows nothing.
	if (MainWindowBase* window = sweepCalibrationDataIOMainWindow())
	{
		auto edited = std::make_shared<SweepCalibrationData>(std::move(*data));
		QMetaObject::invokeMethod(
			QCoreApplication::instance(),
			[edited, path, parent = QPointer<MainWindowBase>(window)] {
				SweepCalibrationFileDialog dialog(std::move(*edited), path, parent.data());
				dialog.exec();
			},
			Qt::QueuedConnection);
		setStatus(Success);
		return;
	}
	Log::logf(Log::Info, "", "{} calibration{} in {}", data->size(), data->size() == 1 ? "" : "s", path.str());
	for (const ProbeTrackerPair& key : data->knownProbeTrackerPairs())
	{
		std::ostringstream matrix;
		matrix << *data->tipOfProbeCalibration(key);
		Log::logf(Log::Info, "", "\"{}\" (probe \"{}\", tracker \"{}\"), to the tip of the probe:\n{}", key.string(), key.probe, key.trackerID,
			matrix.str());
	}
	setStatus(Success);
}

}    // namespace Talvoren::US
