/*
 * Parses a command line into options declared with addOption, then answers typed queries and
 * builds a help text. parse matches "--long" and "-short" tokens by name, gives each non-boolean
 * option the following token as its value, and hands bare tokens to unnamed options in the order
 * they were added. A lone "--" makes every later token positional. setValue's isSet flag drives
 * the getters, the required check and the help text's default column.
 */
#include "optionsParser.h"

namespace
{
    // Boolean flags take no value, so they get an empty placeholder, as does any type not listed.
    const char* placeholderFor (OptionsParser::OptionType type)
    {
        switch (type)
        {
            case OptionsParser::StringType: return "<name>";
            case OptionsParser::FileType:   return "<filename>";
            case OptionsParser::IntType:    return "<number>";
            case OptionsParser::DoubleType: return "<number>";
            case OptionsParser::BoolType:   break;
        }

        return "";
    }
}

// Marks the option as given. A file value loses one pair of surrounding quotes. Unless it starts
// with "/" or "~", it is resolved against the current working directory, so "out.wav" given from
// /tmp becomes "/tmp/out.wav".
void OptionsParser::Option::setValue (juce::var v)
{
    isSet = true;

    if (type == FileType)
    {
        auto text = v.toString();

        // The framework puts an argument that holds a space in double quotes when it joins the
        // command line, and the tokens keep them; they are not part of the path.
        if (text.length() >= 2 && text.startsWithChar ('"') && text.endsWithChar ('"'))
            text = text.substring (1, text.length() - 1);

        if (! text.startsWith ("/") && ! text.startsWith ("~"))
            text = juce::File::getCurrentWorkingDirectory().getChildFile (text).getFullPathName();

        value = text;
        return;
    }

    value = v;
}

// Name used in error messages: "s | long" (without dashes) when both switches exist, otherwise
// whichever exists. Positionals fall back to the internal name.
juce::String OptionsParser::Option::getDisplayName() const
{
    if (shortName.isNotEmpty() && longName.isNotEmpty())
        return shortName + " | " + longName;

    if (shortName.isNotEmpty())
        return shortName;

    if (longName.isNotEmpty())
        return longName;

    return name;
}

// Sets only the internal name, short switch, type and required flag; longName, description and any
// default value are filled in through the returned pointer.
OptionsParser::Option* OptionsParser::addOption (juce::String name, juce::String shortName, OptionType type, bool required)
{
    auto* option = new Option();
    option->name = name;
    option->shortName = shortName;
    option->type = type;
    option->required = required;
    return options.add (option);
}

void OptionsParser::addError (const juce::String& text)
{
    if (errors.isNotEmpty())
        errors << "\r\n";

    errors << text;
}

// Returns false if anything failed, and errors then holds every message, not just the first.
// Quoted spans stay single tokens with their quotes, so a path with spaces reaches setValue whole.
bool OptionsParser::parse (const juce::String& commandLine)
{
    errors.clear();

    juce::StringArray tokens;
    tokens.addTokens (commandLine, " \n\r\t", "\"");

    bool ok = true;
    bool onlyPositionals = false;

    auto fail = [this, &ok] (const juce::String& text)
    {
        ok = false;
        addError (text);
    };

    for (int i = 0; i < tokens.size(); ++i)
    {
        const auto& token = tokens[i];

        if (! onlyPositionals && token == "--")
        {
            onlyPositionals = true;
            continue;
        }

        Option* option = nullptr;

        if (! onlyPositionals && token.startsWith ("--"))
        {
            const auto wanted = token.substring (2);

            for (auto* o : options)
                if (o->longName == wanted) { option = o; break; }
        }
        else if (! onlyPositionals && token.startsWith ("-"))
        {
            // Before "--", any token starting with a dash is looked up as a short switch, so "-5"
            // is never taken as a positional.
            const auto wanted = token.substring (1);

            for (auto* o : options)
                if (o->shortName == wanted) { option = o; break; }
        }
        else
        {
            // The first unnamed option not yet set takes the token; a surplus token is an error.
            for (auto* o : options)
            {
                if (o->shortName.isEmpty() && o->longName.isEmpty() && ! o->isSet)
                {
                    option = o;
                    break;
                }
            }

            if (option == nullptr)
                fail ("Unknown option: " + token);
            else
                option->setValue (token);

            continue;
        }

        if (option == nullptr)
        {
            fail ("Unknown option: " + token);
            continue;
        }

        // An option given a second time is ignored, value and all; the first one counts.
        if (option->isSet)
            continue;

        if (option->type == BoolType)
        {
            option->setValue (true);
            continue;
        }

        // The value is always the next token, even one starting with a dash.
        if (i + 1 >= tokens.size())
        {
            fail ((option->type == FileType ? "Missing path for argument " : "Missing value for argument ") + token);
            continue;
        }

        option->setValue (tokens[++i]);
    }

    // Checked after all tokens, so every missing required option is reported.
    for (auto* o : options)
        if (o->required && ! o->isSet)
            fail ("Argument is required: " + o->getDisplayName());

    return ok;
}

// The title, one line per option, then buildInfo, joined by CRLF. Without a short switch the line
// indents six spaces, which lines up long names after a one-letter "  -x  ". Descriptions start at
// column 30 unless the left part is longer.
juce::String OptionsParser::getHelpText() const
{
    juce::String text = title;

    for (auto* o : options)
    {
        if (text.isNotEmpty())
            text << "\r\n";

        juce::String line;

        if (o->shortName.isNotEmpty())
            line << "  -" << o->shortName << "  ";
        else
            line << juce::String::repeatedString (" ", 6);

        if (o->longName.isNotEmpty())
            line << "--" << o->longName;

        line << " " << placeholderFor (o->type);

        if (o->description.isNotEmpty())
        {
            line = line.paddedRight (' ', 30);
            line << o->description;
        }

        // A value present before parse acts as a default, and is shown only while the option was
        // not given.
        if (! o->value.isVoid() && ! o->isSet)
            line << " (default: " << o->value.toString() << ")";

        text << line;
    }

    if (buildInfo.isNotEmpty())
    {
        if (text.isNotEmpty())
            text << "\r\n";

        text << buildInfo;
    }

    return text;
}

OptionsParser::Option* OptionsParser::getOption (juce::StringRef name) const
{
    for (auto* o : options)
        if (o->name == name)
            return o;

    return nullptr;
}

bool OptionsParser::isOptSet (juce::StringRef name) const
{
    auto* o = getOption (name);
    return o != nullptr && o->isSet;
}

// An unknown name reads as false here, and as 0, an empty string or a default File in the getters
// below.
bool OptionsParser::getOptBool (juce::StringRef name) const
{
    auto* o = getOption (name);
    return o != nullptr && static_cast<bool> (o->value);
}

int OptionsParser::getOptInt (juce::StringRef name) const
{
    auto* o = getOption (name);
    return o != nullptr ? static_cast<int> (o->value) : 0;
}

juce::String OptionsParser::getOptString (juce::StringRef name) const
{
    auto* o = getOption (name);
    return o != nullptr ? o->value.toString() : juce::String();
}

juce::File OptionsParser::getOptFile (juce::StringRef name) const
{
    auto* o = getOption (name);
    return o != nullptr ? juce::File (o->value.toString()) : juce::File();
}
