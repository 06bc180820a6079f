#include "sdk/gui/ParameterEditors.h"

#include "sdk/core/PropertiesDetail.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace Talvoren::ParameterEditors {

namespace {

bool numberOf(const std::string& text, double& value)
{
	return !text.empty() && PropertiesDetail::parseDouble(text, value) && std::isfinite(value);
}

/// The digits after the point of a number as written ("0.05" has 2).
int decimalsWritten(const std::string& text)
{
	const size_t point = text.find('.');
	if (point == std::string::npos)
		return 0;
	size_t end = point + 1;
	while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
		++end;
	return int(end - point - 1);
}

/// Shows a value with the digits it needs: trailing zeros beyond a minimum
/// are left out, so that 1 reads "1.0" and not "1.000000".
class RealSpinBox : public QDoubleSpinBox
{
public:
	RealSpinBox(int minimumDecimals, QWidget* parent)
	    : QDoubleSpinBox(parent)
	    , m_minimumDecimals(minimumDecimals)
	{
	}

	QString textFromValue(double value) const override
	{
		QString text = QDoubleSpinBox::textFromValue(value);
		const int point = text.indexOf(locale().decimalPoint());
		if (point < 0)
			return text;
		int keep = int(text.size());
		while (keep > point + 1 + m_minimumDecimals && text[keep - 1] == QLatin1Char('0'))
			--keep;
		if (keep == point + 1)
			--keep;
		text.truncate(keep);
		return text;
	}

private:
	int m_minimumDecimals;
};

}    // namespace

QString rowLabel(const std::string& label, const std::string& key)
{
	if (!label.empty())
		return QString::fromStdString(label);
	// Words begin where a capital follows a small letter or a digit, and
	// before the last capital of a run that a small letter follows
	// ("LC2PatchSize": "LC2", "Patch", "Size"). Capitals runs stay as they
	// are; other words are written small, the first with a capital.
	std::vector<std::string> words;
	std::string word;
	auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
	auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
	for (size_t i = 0; i < key.size(); ++i)
	{
		const char c = key[i];
		if (c == '_' || c == ' ')
		{
			if (!word.empty())
				words.push_back(word);
			word.clear();
			continue;
		}
		const bool startsWord = !word.empty() && isUpper(c) &&
		                        (!isUpper(word.back()) || (i + 1 < key.size() && isLower(key[i + 1])));
		if (startsWord)
		{
			words.push_back(word);
			word.clear();
		}
		word += c;
	}
	if (!word.empty())
		words.push_back(word);
	QString text;
	for (size_t i = 0; i < words.size(); ++i)
	{
		QString w = QString::fromStdString(words[i]);
		const bool acronym = w.size() > 1 && std::all_of(words[i].begin(), words[i].end(), [&](char c) { return !isLower(c); });
		if (!acronym)
			w = w.toLower();
		if (i == 0 && !w.isEmpty())
			w[0] = w[0].toUpper();
		if (i > 0)
			text += ' ';
		text += w;
	}
	return text.isEmpty() ? QString::fromStdString(key) : text;
}

QDoubleSpinBox* realSpinBox(const std::function<std::string(const char*)>& attribute, QWidget* parent)
{
	// The spin box rounds what it holds to its decimals: it keeps at least
	// six, so that showing a value never changes it, and "decimals" or the
	// step only say how many are shown at the least.
	double shown = 0.0;
	const std::string stepText = attribute("step");
	double step = 0.0;
	const bool hasStep = numberOf(stepText, step) && step > 0.0;
	const int minimumShown = numberOf(attribute("decimals"), shown) ? std::clamp(int(shown), 0, 12) : std::min(decimalsWritten(stepText), 12);
	auto* box = new RealSpinBox(minimumShown, parent);
	box->setDecimals(std::max(6, minimumShown));
	const double big = std::numeric_limits<double>::max();
	double low = -big, high = big;
	numberOf(attribute("min"), low);
	numberOf(attribute("max"), high);
	box->setRange(low, high);
	if (hasStep)
		box->setSingleStep(step);
	if (const QString suffix = QString::fromStdString(attribute("suffix")); !suffix.isEmpty())
		box->setSuffix(suffix.front().isSpace() ? suffix : " " + suffix);
	return box;
}

}    // namespace Talvoren::ParameterEditors
