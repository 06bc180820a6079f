/*
 * Holds helpers shared by panels: wheel protection, binding an editor to settings, folding group
 * boxes, icons and a file dialog with a memory. The wheel protection is an event filter that walks
 * a widget tree and lives as long as its root. Icons go through a loader that tries several places
 * in turn and yields a null image on failure, which the icon builder answers with a drawn letter.
 * The file dialog reads and writes its last choice through the application's settings file.
 */
#include "sdk/gui/QtHelpers.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/Resource.h"
#include "sdk/core/SettingsMigration.h"

#include <QChildEvent>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QSettings>

namespace Talvoren::QtHelpers {

namespace {

/// Watches a tree of widgets: every widget in it learns of its children, so
/// that editors built after the panel was shown are guarded too.
class WheelGuard : public QObject
{
public:
	using QObject::QObject;

	void watch(QObject* object)
	{
		auto* widget = qobject_cast<QWidget*>(object);
		// The property marks widgets already visited. Without it, a widget reported again, for
		// instance after being moved to another parent, would be walked anew.
		if (!widget || widget->property(guardedKey).toBool())
			return;
		widget->setProperty(guardedKey, true);
		widget->installEventFilter(this);
		// StrongFocus leaves out focus by wheel; otherwise turning the wheel could itself give the
		// editor focus and defeat the check in eventFilter.
		if (isEditor(widget))
			widget->setFocusPolicy(Qt::StrongFocus);
		for (QObject* child : widget->children())
			watch(child);
	}

	bool eventFilter(QObject* watched, QEvent* event) override
	{
		if (event->type() == QEvent::ChildAdded)
			watch(static_cast<QChildEvent*>(event)->child());
		else if (event->type() == QEvent::Wheel)
		{
			// The cast holds because watch installs the filter on widgets only.
			auto* widget = static_cast<QWidget*>(watched);
			if (isEditor(widget) && !widget->hasFocus())
			{
				// Unaccepted and filtered, the event goes on to the parent.
				event->ignore();
				return true;
			}
		}
		return false;
	}

private:
	static constexpr const char* guardedKey = "talvorenWheelGuarded";
	static bool isEditor(QWidget* widget) { return qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget); }
};

}    // namespace

void ignoreWheelUnlessFocused(QWidget* root)
{
	if (!root)
		return;
	// One guard per tree, owned by its root.
	auto* guard = new WheelGuard(root);
	guard->watch(root);
}

void watchSettings(QWidget* editor, SignalReceiver* receiver, Configurable* settings, std::shared_ptr<SignalConnection>& connection,
                   const std::function<void()>& refresh)
{
	if (connection)
		connection->disconnect();
	connection.reset();
	// The callback is captured by copy, so the caller's function object may be a temporary;
	// whatever it refers to must still outlive the connection.
	if (settings)
		connection = settings->parameterChanged.connect(receiver, [refresh](ParameterBase*) { refresh(); });
	editor->setEnabled(settings != nullptr);
	// This also runs when settings is null, so the callback must cope with having nothing to show.
	refresh();
}

void makeExpandable(QGroupBox* box)
{
	if (!box)
		return;
	box->setCheckable(true);
	box->setChecked(true);
	QObject::connect(box, &QGroupBox::toggled, box, [box](bool expanded) {
		// Only direct children are switched. Deeper widgets follow their parent, and one that was
		// hidden on its own stays hidden after unfolding.
		for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
			child->setVisible(expanded);
	});
}

namespace {

/// Drawings (SVG) are drawn at the size asked for, pictures read as they are.
QImage loadPicture(const QString& fileName, int side = 0)
{
	if (fileName.isEmpty())
		return {};
	// Drawings are tried first at the wanted size; a side of 0 skips this. If neither path can be
	// read, the general lookup below still gets its turn.
	if (side > 0 && fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive))
		for (const QString& path : {QStringLiteral(":/icons/") + fileName, fileName})
			if (QFile::exists(path))
			{
				QImageReader reader(path);
				reader.setScaledSize(QSize(side, side));
				if (QImage image = reader.read(); !image.isNull())
					return image;
			}
	// The limit of 64 MiB also keeps the size within the int that loadFromData is given.
	if (auto bytes = Resource::get("Icons/" + fileName.toStdString()); bytes && bytes->size() < (size_t(64) << 20))
	{
		QImage image;
		if (image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), int(bytes->size())))
			return image;
	}
	for (const QString& path : {QStringLiteral(":/icons/") + fileName, fileName})
		if (QFile::exists(path))
			if (QImage image(path); !image.isNull())
				return image;
	return {};
}

}    // namespace

QIcon generateMultiSizeIcon(const QString& fileName)
{
	const QImage source = loadPicture(fileName);
	QIcon icon;
	for (int side : {16, 24, 32, 48})
	{
		// A picture already as wide as the slot is used as it is, so a 32-pixel picture stays
		// unscaled at 32. Other sizes are scaled from the source with their proportions kept:
		// 64x32 becomes 16x8 in the 16-pixel slot.
		if (const QImage drawn = loadPicture(fileName, side); !drawn.isNull() && drawn.width() == side)
		{
			icon.addPixmap(QPixmap::fromImage(drawn));
			continue;
		}
		if (!source.isNull())
		{
			icon.addPixmap(QPixmap::fromImage(source.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
			continue;
		}
		QPixmap plain(side, side);
		plain.fill(QColor(90, 110, 140));
		QPainter painter(&plain);
		painter.setPen(Qt::white);
		QFont font = painter.font();
		// Integer division gives a letter of 10 pixels in the 16-pixel square and 32 in the
		// 48-pixel one.
		font.setPixelSize(side * 2 / 3);
		painter.setFont(font);
		painter.drawText(plain.rect(), Qt::AlignCenter, fileName.isEmpty() ? QStringLiteral("?") : fileName.left(1).toUpper());
		// Painting has to end before the pixmap is handed on, as a pixmap should not be copied
		// while a painter is active on it.
		painter.end();
		icon.addPixmap(plain);
	}
	return icon;
}

std::unique_ptr<QSettings> applicationSettings()
{
	return std::make_unique<QSettings>(QString::fromStdString(SettingsMigration::qtSettingsFile().str()), QSettings::IniFormat);
}

QString getOpenFilename(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter, QString* selectedFilter,
	const QString& defaultPath, QWidget* extra, QFileDialog::Options options)
{
	const QString remembered = settingsKey.isEmpty() ? QString() : applicationSettings()->value(settingsKey).toString();
	const QString start = remembered.isEmpty() ? defaultPath : remembered;
	const QFileInfo startInfo(start);

	QFileDialog dialog(parent, caption, QString(), filter);
	// Qt's own dialog is also what provides the grid layout into which the extra widget is placed
	// below.
	dialog.setOptions(options | QFileDialog::DontUseNativeDialog);
	dialog.setFileMode(QFileDialog::ExistingFile);
	dialog.setAcceptMode(QFileDialog::AcceptOpen);
	if (!start.isEmpty())
	{
		// A remembered folder that was removed since falls back to the
		// dialog's own start rather than an error.
		if (startInfo.isDir())
			dialog.setDirectory(startInfo.absoluteFilePath());
		else if (startInfo.absoluteDir().exists())
		{
			dialog.setDirectory(startInfo.absolutePath());
			dialog.selectFile(startInfo.fileName());
		}
	}
	if (selectedFilter && !selectedFilter->isEmpty())
		dialog.selectNameFilter(*selectedFilter);
	// Adding the widget makes the dialog its parent, and the dialog would delete it on return;
	// hence it is detached again right after exec, whether or not a file was chosen.
	if (extra)
		if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
			grid->addWidget(extra, grid->rowCount(), 0, 1, grid->columnCount());
	const bool accepted = dialog.exec() == QDialog::Accepted;
	// The extra widget stays the caller's.
	if (extra)
		extra->setParent(nullptr);
	if (!accepted || dialog.selectedFiles().isEmpty())
		return {};
	const QString chosen = QFileInfo(dialog.selectedFiles().front()).absoluteFilePath();
	if (selectedFilter)
		*selectedFilter = dialog.selectedNameFilter();
	// The temporary QSettings is destroyed at the end of this statement, which writes the value to
	// the file.
	if (!settingsKey.isEmpty())
		applicationSettings()->setValue(settingsKey, chosen);
	return chosen;
}

}    // namespace Talvoren::QtHelpers
