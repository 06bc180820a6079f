#include "sdk/gui/QtHelpers.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/Resource.h"

#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>

namespace Talvoren::QtHelpers {

void watchSettings(QWidget* editor, SignalReceiver* receiver, Configurable* settings, std::shared_ptr<SignalConnection>& connection,
                   const std::function<void()>& refresh)
{
	if (connection)
		connection->disconnect();
	connection.reset();
	if (settings)
		connection = settings->parameterChanged.connect(receiver, [refresh](ParameterBase*) { refresh(); });
	editor->setEnabled(settings != nullptr);
	refresh();
}

void makeExpandable(QGroupBox* box)
{
	if (!box)
		return;
	box->setCheckable(true);
	box->setChecked(true);
	QObject::connect(box, &QGroupBox::toggled, box, [box](bool expanded) {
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
	if (side > 0 && fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive))
		for (const QString& path : {QStringLiteral(":/icons/") + fileName, fileName})
			if (QFile::exists(path))
			{
				QImageReader reader(path);
				reader.setScaledSize(QSize(side, side));
				if (QImage image = reader.read(); !image.isNull())
					return image;
			}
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
		font.setPixelSize(side * 2 / 3);
		painter.setFont(font);
		painter.drawText(plain.rect(), Qt::AlignCenter, fileName.isEmpty() ? QStringLiteral("?") : fileName.left(1).toUpper());
		painter.end();
		icon.addPixmap(plain);
	}
	return icon;
}

}    // namespace Talvoren::QtHelpers
