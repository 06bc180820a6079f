#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace Talvoren::Test {

/// Relative luminance of a colour, as readability guidelines define it.
inline double relativeLuminance(const QColor& colour)
{
	auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
	return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

/// The contrast ratio between a widget's text and its background as they are
/// drawn (1: invisible, 21: black on white; 4.5 reads well, 3 for bold
/// text): the background is the picture's corner pixel, the text the pixel
/// that differs most from it.
inline double drawnTextContrast(QWidget& widget)
{
	const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
	if (image.isNull())
		return 1.0;
	const double background = relativeLuminance(image.pixelColor(0, 0));
	double text = background;
	for (int y = 0; y < image.height(); ++y)
		for (int x = 0; x < image.width(); ++x)
		{
			const double l = relativeLuminance(image.pixelColor(x, y));
			if (std::abs(l - background) > std::abs(text - background))
				text = l;
		}
	return (std::max(text, background) + 0.05) / (std::min(text, background) + 0.05);
}

}    // namespace Talvoren::Test
