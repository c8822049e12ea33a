// The worker side of the instrument: loaded files, settings, voice making.
#include "QoLv2Bank.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include "BonkelFile.h"
#include "QoLv2Voice.h"
#include "QoMediaFiles.h"
#include "QoPluginSession.h"
#include "QoSoundRenderer.h"

namespace
{
using Media = std::shared_ptr<const std::vector<uint8_t>>;

// Ready voices per key: in the one-key mode enough for a full chord of
// every voice plus two, else two per key (a roll on one key).
int32_t DepthFor(const QoLv2Settings& settings)
{
    if (settings.noteMode == kNoteModeFile || settings.noteMode == kNoteModeTranspose)
        return 2;
    // A polyphony of 0 counts as 1 and gives a depth of 3.
    const int32_t p = std::clamp(settings.polyphony, 1, kLv2MaxVoices);
    return p + 2;
}

std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    // A line of blanks becomes empty, which Load skips. Carriage returns count as blanks, so lists
    // with Windows line ends work.
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}
}  // namespace

QoLv2Bank::QoLv2Bank(QoPluginSession& session, LogFunc log, void* cookie) : session_(session), log_(log), cookie_(cookie)
{
}

QoLv2Bank::~QoLv2Bank()
{
    // Voices stay in this set until Destroy takes them out, so what remains here was not given
    // back. The session must still exist, because its allocator releases their memory.
    for (QoLv2Voice* voice : live_)
    {
        voice->Term(session_.Allocator());
        delete voice;
    }
}

void QoLv2Bank::Log(const std::string& text)
{
    if (log_ != nullptr)
        log_(cookie_, text.c_str());
}

void QoLv2Bank::OnMessage(void* cookie, const char* text)
{
    auto* bank = static_cast<QoLv2Bank*>(cookie);
    // Keeps only the latest message. Load and MakeVoice clear it before each Init, so a text found
    // afterwards belongs to that attempt.
    bank->lastMessage_ = text;
}

float QoLv2Bank::NextUniform()
{
    random_ = random_ * 1664525u + 1013904223u;
    // With a 32-bit state, the shift leaves 24 bits, which a float holds exactly. Scaling by 2 to
    // the power -24 gives values from 0 up to just below 1.
    return static_cast<float>(random_ >> 8) * (1.0f / 16777216.0f);
}

int32_t QoLv2Bank::Load(const std::string& paths)
{
    // Works in two passes: the lines are first expanded into candidate paths, then each candidate
    // must pass the size, read, decode and synthesizer checks. A file that fails is logged and
    // skipped, so one bad file does not cost the rest.
    paths_ = paths;
    std::vector<std::string> candidates;
    std::istringstream lines(paths);
    std::string line;
    while (std::getline(lines, line))
    {
        const std::string path = Trim(line);
        if (path.empty())
            continue;
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec))
        {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(path, ec))
            {
                if (entry.path().extension() == ".bonk" && entry.is_regular_file(ec))
                    found.push_back(entry.path().string());
            }
            if (ec)
                Log("QoBonkel: cannot list folder '" + path + "': " + ec.message());
            else if (found.empty())
                Log("QoBonkel: folder '" + path + "' holds no .bonk analysis files");
            // A directory listing has no set order. Sorting keeps the file indices, and with them
            // the keys that play them, the same from one load to the next; the order of the lines
            // themselves is kept.
            std::sort(found.begin(), found.end());
            candidates.insert(candidates.end(), found.begin(), found.end());
        }
        else
        {
            // A path named directly is tried whatever its extension; the .bonk filter applies to
            // folders only.
            candidates.push_back(path);
        }
    }

    auto table = std::make_shared<std::vector<Media>>();
    std::vector<std::string> names;
    uint64_t setBytes = 0;
    for (const std::string& path : candidates)
    {
        // MakeVoice stores file indices as int16_t, so the highest index, 32766, still fits.
        if (table->size() >= 32767)
        {
            Log("QoBonkel: more than 32767 files; the rest are left out");
            break;
        }
        Media media;
        std::string error;
        // stat() answers at once whatever the path is; the read itself opens
        // without blocking and checks the type again.
        struct stat info;
        // Looks at the size first so that an oversized file is not read into memory. If stat
        // fails, the read below reports the reason.
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && uint64_t(info.st_size) > kMaxFileBytes)
        {
            Log("QoBonkel: '" + path + "' is larger than " + std::to_string(kMaxFileBytes >> 20) +
                " MiB; left out");
            continue;
        }
        if (!QoMediaFiles::Read(path, media, error))
        {
            Log("QoBonkel: " + error);
            continue;
        }
        // Checked again on the bytes actually read, as the file may have changed since stat. Only
        // accepted files add to setBytes, so a smaller file later in the list may still fit after
        // a large one is left out.
        if (media->size() > kMaxFileBytes || setBytes + media->size() > kMaxSetBytes)
        {
            Log("QoBonkel: '" + path + "' is left out: the files would pass " +
                std::to_string(media->size() > kMaxFileBytes ? kMaxFileBytes >> 20 : kMaxSetBytes >> 20) + " MiB");
            continue;
        }
        // The decoded form serves only as a test; the table keeps the raw bytes.
        bonkel::BonkelFile decoded;
        if (!bonkel::Decode(media->data(), media->size(), decoded, error))
        {
            Log("QoBonkel: '" + path + "' is not a usable analysis file: " + error);
            continue;
        }
        // A well-formed file may still be one the synthesizer refuses (a
        // degenerate filter): try it alone once, here, off the audio thread.
        auto single = std::make_shared<std::vector<Media>>(1, media);
        QoLv2Voice probe(&session_.Process(), single, 0, &QoLv2Bank::OnMessage, this);
        QoSoundDescription sound;
        sound.files.resize(1);
        // The recipe holds a bare pointer into this block, so the block must live until Init has
        // returned.
        const std::vector<uint8_t> block = QoSoundRenderer::ParameterBlock(sound);
        QoLv2Voice::Recipe recipe;
        recipe.block = block.data();
        recipe.fileCount = 1;
        lastMessage_.clear();
        const bool ok = probe.Init(*session_.Plugin(), session_.Allocator(), recipe);
        // Runs after a failed Init too, as Destroy does for a voice that could not be prepared.
        probe.Term(session_.Allocator());
        if (!ok)
        {
            Log("QoBonkel: '" + path + "' is refused by the synthesizer" +
                (lastMessage_.empty() ? std::string() : ": " + lastMessage_));
            continue;
        }
        setBytes += media->size();
        // Both lists grow together, so an index means the same file in each.
        table->push_back(media);
        names.push_back(path);
    }
    if (table->empty())
        Log("QoBonkel: no playable analysis files in '" + Trim(paths) + "'; notes stay silent");
    // Installed even when empty, so a failed load does not leave the previous files playing.
    media_ = table;
    names_ = names;
    return FileCount();
}

QoLv2Delivery* QoLv2Bank::MakeDelivery()
{
    auto* delivery = new QoLv2Delivery;
    // Raised before any voice is made, because MakeVoice refuses a generation other than the
    // current one. Later requests that carry an older number then get nothing.
    delivery->generation = ++generation_;
    delivery->noteMode = settings_.noteMode;
    delivery->keyCount = QoLv2KeyCount(settings_.noteMode, FileCount());
    delivery->depth = DepthFor(settings_);
    delivery->paths = paths_;
    delivery->voices.reserve(static_cast<size_t>(delivery->keyCount) * delivery->depth);
    for (int32_t key = 0; key < delivery->keyCount; ++key)
    {
        for (int32_t i = 0; i < delivery->depth; ++i)
        {
            QoLv2Voice* voice = MakeVoice(key, delivery->generation);
            // A failure ends this key's share only, and the next key is still tried, so the list
            // may hold fewer than keyCount times depth voices.
            if (voice == nullptr)
                break;
            delivery->voices.push_back(voice);
        }
    }
    return delivery;
}

QoLv2Voice* QoLv2Bank::MakeVoice(int32_t key, uint32_t generation)
{
    const int32_t files = FileCount();
    // Turns away requests from before the latest delivery and keys outside the current mode's
    // count. The test for no files also protects the clamps below, whose upper limit would be -1.
    if (generation != generation_ || files == 0 || key < 0 || key >= QoLv2KeyCount(settings_.noteMode, files))
        return nullptr;
    QoSoundDescription sound;
    sound.files.resize(static_cast<size_t>(files));
    // The plug-in's own variation stays off: each voice plays one hit, and
    // its Weight is varied here, the other values at its note-on.
    sound.Value(kParamWeight) = QoLv2KeyWeight(settings_, key) + NextUniform() * settings_.weightRandom;
    const std::vector<uint8_t> block = QoSoundRenderer::ParameterBlock(sound);
    QoLv2Voice::Recipe recipe;
    recipe.block = block.data();
    recipe.fileCount = files;
    if (settings_.noteMode == kNoteModeFile)
    {
        // Each key stands for one file, and both parts come from it: key 3 sets both indices to 3.
        recipe.exciterSelect = 0;
        recipe.resonatorSelect = 0;
        recipe.exciterIndex = static_cast<int16_t>(key);
        recipe.resonatorIndex = static_cast<int16_t>(key);
    }
    else
    {
        recipe.exciterSelect = static_cast<int16_t>(settings_.exciterSelect != 0 ? 1 : 0);
        recipe.resonatorSelect = static_cast<int16_t>(settings_.resonatorSelect != 0 ? 1 : 0);
        // An index beyond the files takes the last one, so 9 with 4 files becomes 3.
        recipe.exciterIndex = static_cast<int16_t>(std::clamp(settings_.exciterIndex, 0, files - 1));
        recipe.resonatorIndex = static_cast<int16_t>(std::clamp(settings_.resonatorIndex, 0, files - 1));
    }
    auto* voice = new QoLv2Voice(&session_.Process(), media_, -1, &QoLv2Bank::OnMessage, this);
    lastMessage_.clear();
    if (!voice->Init(*session_.Plugin(), session_.Allocator(), recipe))
    {
        Log("QoBonkel: a voice could not be prepared" + (lastMessage_.empty() ? std::string() : ": " + lastMessage_));
        // The voice is not in live_ yet; erasing a pointer that is not there does nothing, so the
        // same cleanup serves here.
        Destroy(voice);
        return nullptr;
    }
    voice->key = key;
    voice->generation = generation;
    // From here on the destructor frees the voice unless Destroy does so first.
    live_.insert(voice);
    return voice;
}

void QoLv2Bank::Destroy(QoLv2Voice* voice)
{
    if (voice == nullptr)
        return;
    // Taken out of the set before the delete, or the destructor would free it a second time.
    live_.erase(voice);
    voice->Term(session_.Allocator());
    delete voice;
}
