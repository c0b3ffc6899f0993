/*
 * Suggests an English prompt for a label name by looking it up in a fixed table of Chinese words.
 * A key equal to the whole trimmed name wins; failing that, the longest key found inside the name
 * decides. Blank names, names in plain ASCII and names that match nothing give no suggestion. The
 * table is constant, so calls share no changing state.
 */
#include "annotations/prompts.hpp"

#include <array>
#include <utility>

#include "support/unicode.hpp"

namespace tagloom::annotations {

namespace {

// Order matters: among contained keys of equal length the later one wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 161> kPrompts = {{
    {"人", "person"},
    {"行人", "person"},
    {"人员", "person"},
    {"工人", "worker"},
    {"安全帽", "helmet"},
    {"头盔", "helmet"},
    {"未戴安全帽", "head without helmet"},
    {"反光衣", "reflective vest"},
    {"口罩", "face mask"},
    {"人脸", "face"},
    {"脸", "face"},
    {"手", "hand"},
    {"车", "car"},
    {"汽车", "car"},
    {"轿车", "car"},
    {"车辆", "vehicle"},
    {"卡车", "truck"},
    {"货车", "truck"},
    {"公交车", "bus"},
    {"大巴", "bus"},
    {"摩托车", "motorcycle"},
    {"电动车", "electric scooter"},
    {"自行车", "bicycle"},
    {"单车", "bicycle"},
    {"车牌", "license plate"},
    {"船", "boat"},
    {"飞机", "airplane"},
    {"火车", "train"},
    {"狗", "dog"},
    {"猫", "cat"},
    {"鸟", "bird"},
    {"马", "horse"},
    {"牛", "cow"},
    {"羊", "sheep"},
    {"火", "fire"},
    {"明火", "fire"},
    {"火焰", "flame"},
    {"烟", "smoke"},
    {"烟雾", "smoke"},
    {"香烟", "cigarette"},
    {"烟头", "cigarette butt"},
    {"垃圾", "garbage"},
    {"垃圾桶", "trash can"},
    {"纸箱", "cardboard box"},
    {"箱子", "box"},
    {"灭火器", "fire extinguisher"},
    {"消防栓", "fire hydrant"},
    {"手机", "cell phone"},
    {"瓶子", "bottle"},
    {"杯子", "cup"},
    {"椅子", "chair"},
    {"桌子", "table"},
    {"背包", "backpack"},
    {"包", "bag"},
    {"雨伞", "umbrella"},
    {"电脑", "computer"},
    {"笔记本电脑", "laptop"},
    {"电视", "tv"},
    {"红绿灯", "traffic light"},
    {"交通灯", "traffic light"},
    {"树", "tree"},
    {"门", "door"},
    {"窗户", "window"},
    {"梯子", "ladder"},
    {"裂缝", "crack"},
    {"积水", "puddle"},
    {"安全带", "safety harness"},
    {"护目镜", "goggles"},
    {"手套", "gloves"},
    {"工作服", "work uniform"},
    {"厨师帽", "chef hat"},
    {"吸烟", "person smoking"},
    {"抽烟", "person smoking"},
    {"打电话", "person using phone"},
    {"玩手机", "person using phone"},
    {"跌倒", "person lying on the ground"},
    {"摔倒", "person lying on the ground"},
    {"孩子", "child"},
    {"儿童", "child"},
    {"小孩", "child"},
    {"老人", "elderly person"},
    {"男人", "man"},
    {"女人", "woman"},
    {"头", "head"},
    {"渣土车", "dump truck"},
    {"挖掘机", "excavator"},
    {"吊车", "crane"},
    {"塔吊", "tower crane"},
    {"叉车", "forklift"},
    {"推土机", "bulldozer"},
    {"搅拌车", "concrete mixer truck"},
    {"工程车", "construction vehicle"},
    {"三轮车", "tricycle"},
    {"电瓶车", "electric scooter"},
    {"电动自行车", "electric bicycle"},
    {"共享单车", "bicycle"},
    {"行李箱", "suitcase"},
    {"塑料袋", "plastic bag"},
    {"塑料瓶", "plastic bottle"},
    {"易拉罐", "can"},
    {"纸", "paper"},
    {"落叶", "fallen leaves"},
    {"井盖", "manhole cover"},
    {"路灯", "street light"},
    {"电线杆", "utility pole"},
    {"广告牌", "billboard"},
    {"横幅", "banner"},
    {"帐篷", "tent"},
    {"遮阳伞", "umbrella"},
    {"摊位", "street stall"},
    {"坑洼", "pothole"},
    {"坑", "pothole"},
    {"漏水", "water leak"},
    {"油污", "oil stain"},
    {"绝缘子", "insulator"},
    {"鸟巢", "bird nest"},
    {"老鼠", "rat"},
    {"蟑螂", "cockroach"},
    {"宠物", "pet"},
    {"电梯", "elevator"},
    {"楼梯", "stairs"},
    {"栏杆", "railing"},
    {"围栏", "fence"},
    {"护栏", "guardrail"},
    {"锥桶", "traffic cone"},
    {"路锥", "traffic cone"},
    {"路障", "road barrier"},
    {"水马", "water barrier"},
    {"摄像头", "camera"},
    {"显示器", "monitor"},
    {"键盘", "keyboard"},
    {"鼠标", "mouse"},
    {"碗", "bowl"},
    {"刀", "knife"},
    {"剪刀", "scissors"},
    {"书", "book"},
    {"钥匙", "key"},
    {"钱包", "wallet"},
    {"手表", "watch"},
    {"眼镜", "glasses"},
    {"帽子", "hat"},
    {"鞋", "shoe"},
    {"衣服", "clothes"},
    {"植物", "plant"},
    {"花", "flower"},
    {"草地", "grass"},
    {"草坪", "lawn"},
    {"水", "water"},
    {"河", "river"},
    {"漂浮物", "floating debris"},
    {"渔网", "fishing net"},
    {"钓鱼", "person fishing"},
    {"游泳", "person swimming"},
    {"轮胎", "tire"},
    {"管道", "pipe"},
    {"阀门", "valve"},
    {"仪表", "gauge"},
    {"电表", "electric meter"},
    {"配电箱", "electrical box"},
    {"电缆", "cable"},
    {"烟囱", "chimney"},
}};

}  // namespace

std::optional<std::string> suggest_prompt(std::string_view name) {
  // A view into the caller's text, not a copy. The result is built from the table, so nothing
  // returned depends on how long name lives.
  std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return std::nullopt;
  bool ascii = true;
  // One byte outside ASCII is enough to go on, so a mixed name such as "红色car" is still looked up.
  // The cast matters where char is signed: such bytes would be negative there and never reach
  // 0x80.
  for (char c : trimmed)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return std::nullopt;
  // The exact pass runs first, and it is the only place where one-character keys can match: "车"
  // gives "car" here, while "红车" finds nothing in either pass.
  for (const auto& [key, prompt] : kPrompts)
    if (key == trimmed) return std::string(prompt);
  const std::pair<std::string_view, std::string_view>* best = nullptr;
  // Starting from 0 means the first key that qualifies is always taken.
  size_t best_len = 0;
  for (const auto& entry : kPrompts) {
    // Counted in characters, not bytes. Each of these characters takes three bytes in UTF-8, so a
    // byte length would never fall below 2 and the filter on the next line would stop nothing.
    size_t len = char_count(entry.first);
    // One-character keys are skipped because they turn up inside unrelated words: "手推车" holds both
    // "手" (hand) and "车" (car), and neither prompt would fit it.
    if (len < 2 || trimmed.find(entry.first) == std::string_view::npos) continue;
    // The longer key is the more specific one: "未戴安全帽人员" holds "人员", "安全帽" and "未戴安全帽", and the
    // last, with five characters, gives "head without helmet". With >= a tie goes to the later
    // entry, so "工人手套" gives "gloves" and not "worker"; moving table rows can therefore change
    // results.
    if (len >= best_len) {
      best = &entry;
      best_len = len;
    }
  }
  // Reached with nothing found when the name holds no key of two or more characters. The caller
  // then has to choose its own fallback, as insert_label_locked does with an empty prompt.
  if (!best) return std::nullopt;
  return std::string(best->second);
}

}  // namespace tagloom::annotations
