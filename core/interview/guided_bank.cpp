// The guided sessions' question bank. Options are written "id=Label|...";
// "@domains" stands for the life-domain set, "@d14" for its fourteen domains
// without "Something else". Flags: x (no "I'm not sure"), o (adds
// "Something else" after it).
#include "interview/guided_bank.hpp"

#include <utility>

namespace kavio::interview::guided_sessions::bank {

namespace {

// The foundation sessions: life, people, capacity, values, ways of work, the help wanted, the self.
std::vector<Block> foundation_blocks() {
  return {
{"life-map", {
  {"life.active_domains", 'm', 0, "What currently makes up your life?", "This is coverage, not a judgement about what ought to matter.", "@domains", "x"},
  {"life.attention_domains", 'm', 3, "Which parts of life most need your attention now?", "Choose at most three. An unpicked area does not become unimportant.", "@domains", "x"},
  {"life.overall_state", 's', 0, "How is life going overall, right now?", "A rough reading keeps Kavio from assuming every week is an ordinary one.", "good=Mostly good|mixed=Mixed|stretched=Stretched thin|hard=Genuinely hard|changing=In the middle of a change", ""},
}, {
  {"life.period", 's', 0, "What kind of period is this?", "Kavio reads a launch month differently from a quiet one.", "steady=A steady stretch|building=Building something|recovering=Recovering|transition=A transition|crunch=A crunch", ""},
  {"life.pending_change", 'm', 0, "Which changes are coming up?", "Known changes reshape plans before they arrive.", "move=A move|job=A new job or role|family=A change in the family|health=A health change|money=A money change|none=Nothing I can see", "o"},
  {"life.load_source", 's', 0, "Where does most of the load come from?", "Load from one place calls for different help than load spread thin.", "work=Work|family=Family and care|admin=Admin and money|health=Health|everything=A bit of everything", ""},
  {"life.parked", 'm', 0, "Which parts of life have you parked for now?", "A parked area is a choice Kavio should respect, not a gap to fill.", "@d14|none=Nothing is parked", "o"},
  {"life.slow_burn", 's', 0, "Which area is quietly getting worse?", "Slow problems rarely announce themselves; naming one lets Kavio watch it.", "@d14", "o"},
  {"life.silent", 's', 0, "Is there an area you would rather Kavio stayed out of?", "Some parts of life are yours alone, and Kavio should know which.", "none=No, all of it is fine|health=Health|partner=Partner|family=Family|money=Money|inner=Faith or inner life", "o"},
  {"life.needs_kind", 's', 0, "What kind of help would matter most right now?", "Help that fits the moment beats help that is merely available.", "order=Keeping things in order|reminders=Timely reminders|thinking=Thinking things through|protection=Protecting my time|momentum=Keeping momentum", ""},
  {"life.enough", 's', 0, "What would make this period feel like enough?", "An honest bar for enough keeps plans from growing without end.", "essentials=The essentials covered|one_thing=One thing moved forward|rest=Real rest|people=Time with people|calm=Fewer fires", ""},
  {"life.raise_cadence", 's', 0, "How often should Kavio raise the bigger picture?", "Zooming out too often is noise; never is drift.", "weekly=Weekly|fortnightly=Every two weeks|monthly=Monthly|when_needed=Only when something shifts", ""},
}},
{"people-responsibilities", {
  {"responsibility.kinds", 'm', 0, "Who or what regularly depends on you?", "Responsibilities constrain a plan even when they are absent from a calendar.", "children=Children|partner=Partner|family=Other family|friends=Friends|team=A team or colleagues|clients=Clients or customers|household=A household|community=A community|none=No regular dependants|other", "x"},
  {"responsibility.pressure", 's', 0, "How heavy do those responsibilities feel right now?", "The same duties weigh differently in different weeks.", "light=Light|manageable=Manageable|heavy=Heavy|too_much=More than I can carry", ""},
  {"responsibility.support", 's', 0, "How supported are you in carrying them?", "Support changes what is realistic to plan.", "well=Well supported|some=Some support|little=Little support|alone=Mostly alone", ""},
}, {
  {"responsibility.invisible", 'm', 0, "Which of your responsibilities rarely show up anywhere?", "Invisible work still takes time, and Kavio can only count what it knows.", "remembering=Remembering for others|planning=Planning and organising|emotional=Emotional support|checking=Checking in on people|household=Household running", "o"},
  {"responsibility.immovable", 'm', 0, "Which responsibilities cannot move, whatever happens?", "Fixed points are planned around, never over.", "school=School or childcare times|care=Care visits|work=Work hours|appointments=Medical appointments|pets=Pets", "o"},
  {"responsibility.unpredictable", 's', 0, "How often do responsibilities arrive without warning?", "Unplanned demands need buffer, not blame.", "rarely=Rarely|weekly=About once a week|often=Several times a week|daily=Daily", ""},
  {"responsibility.cost", 's', 0, "What do your responsibilities cost you most?", "Knowing the cost helps Kavio protect what is being spent.", "time=Time|energy=Energy|sleep=Sleep|money=Money|freedom=Freedom", "o"},
  {"responsibility.thinned", 's', 0, "What gets thinned out first when responsibilities pile up?", "The first thing to go is often the thing that keeps you going.", "sleep=Sleep|exercise=Exercise|friends=Friends|own_work=My own projects|rest=Rest", ""},
  {"responsibility.discovery", 's', 0, "How do you usually find out that something needs you?", "Kavio can watch the channel that actually carries the news.", "message=A message|call=A call|in_person=In person|calendar=The calendar|too_late=Often too late", ""},
  {"responsibility.notice", 's', 0, "How much notice do you usually get?", "Lead time decides whether help can be planned or only improvised.", "weeks=Weeks|days=Days|hours=Hours|none=None", ""},
  {"responsibility.shareable", 'm', 0, "Which responsibilities could be shared with someone else?", "Some load can be handed over; naming it is the first step.", "household=Household tasks|errands=Errands|driving=Driving|admin=Admin|care=Some of the care|none=None of them", "o"},
  {"responsibility.relief", 's', 0, "What would give the most relief?", "Relief where it counts beats a little help everywhere.", "cover=Someone to cover sometimes|reminders=Fewer things to remember|routine=A steadier routine|time=An hour of my own|money=Less money worry", "o"},
  {"responsibility.tell_first", 's', 0, "When a responsibility collides with a plan, what should Kavio do first?", "Collisions go better when the first move is agreed in advance.", "tell=Tell me at once|options=Show me options|move_plan=Move the plan, keep the duty|ask=Ask me what matters more", ""},
}},
{"capacity-rhythms", {
  {"capacity.current", 's', 0, "How much usable capacity do you have right now?", "This expires after a day; it is a condition, not a trait.", "very_low=Very little|essentials=Enough for essentials|steady=Room for steady progress|push=Unusual room to push|variable=It varies too much to say|not_sure", "x"},
  {"capacity.constraints", 'm', 0, "What is affecting your capacity now?", "Select anything that is genuinely active.", "sleep=Poor sleep or low energy|health=A health limitation|caring=Caring load|travel=Travel or disruption|emotional=An emotionally difficult period|work=Unpredictable work|none=None of these|other", "x"},
  {"capacity.best_window", 's', 0, "When in the day do you usually have the most to give?", "Hard things belong in the hours that can hold them.", "early=Early morning|morning=Late morning|afternoon=Afternoon|evening=Evening|night=Late at night|varies=It varies", ""},
  {"capacity.variability", 's', 0, "How much does your capacity change from day to day?", "Variable capacity calls for plans that flex, not plans that break.", "steady=Fairly steady|some=Some ups and downs|large=Large swings|unpredictable=Unpredictable", ""},
}, {
  {"capacity.first_hour", 's', 0, "What is your first hour of the day usually like?", "The first hour sets the tone for what comes after.", "sharp=Sharp and ready|slow=Slow to start|rushed=Rushed by others|scattered=Scattered", ""},
  {"capacity.low_window", 's', 0, "When does your energy usually dip?", "A known dip is a good place for easy tasks.", "mid_morning=Mid-morning|after_lunch=After lunch|late_afternoon=Late afternoon|evening=Evening|no_pattern=No clear pattern", ""},
  {"capacity.late_window", 's', 0, "Do late hours work for you?", "Late work can be a gift or a debt to tomorrow.", "yes=Yes, I do good work late|sometimes=Sometimes|rarely=Rarely|never=No, it costs me the next day", ""},
  {"capacity.levers", 'm', 0, "What reliably raises your capacity?", "Kavio can protect what refills you.", "sleep=A good night's sleep|movement=Movement|food=Regular meals|outdoors=Time outdoors|people=Good company|quiet=Quiet time", "o"},
  {"capacity.bad_week_signs", 'm', 0, "What are the signs of a bad week coming?", "Early signs give Kavio a chance to lighten the load in time.", "sleep=Sleep slips|skipping=Skipping meals|snapping=Snapping at people|avoiding=Avoiding messages|late=Running late", "o"},
  {"capacity.recovery_time", 's', 0, "After a hard stretch, how long do you need to recover?", "Recovery time belongs in the plan, not after it.", "evening=An evening|day=A day|weekend=A weekend|week=A week or more", ""},
  {"capacity.depleted_default", 's', 0, "When you are depleted, what should the plan do by default?", "A default spares you deciding when deciding is hardest.", "essentials=Keep only the essentials|shrink=Shrink everything a little|pause=Pause the optional|ask=Ask me each time", ""},
  {"capacity.day_check", 's', 0, "Should Kavio check your capacity at the start of the day?", "A quick check keeps the plan honest.", "daily=Every day|busy_days=Only on busy days|weekly=Once a week|never=No, I will say", ""},
  {"capacity.while_caring", 's', 0, "How much is left for other things on caring days?", "Caring days are full days even when the calendar looks empty.", "plenty=Plenty|some=Some|little=Very little|nothing=Nothing|not_caring=I do no caring", ""},
  {"capacity.handover", 's', 0, "When your capacity drops, who can pick things up?", "A named fallback makes a bad day smaller.", "partner=My partner|family=Family|colleague=A colleague|friend=A friend|nobody=Nobody, really", ""},
}},
{"priorities-values", {
  {"priorities.protect", 'm', 3, "What most deserves protection in this phase of your life?", "Choose up to three. These become confirmed planning aims, not universal values.", "health=Health and energy|care=Relationships and care|commitments=Promises and commitments|stability=Security and stability|progress=Growth and achievement|freedom=Freedom and self-direction|creativity=Creativity and learning|joy=Joy, rest and play|contribution=Contribution beyond myself|not_sure", "x"},
  {"priorities.default_tradeoff", 's', 0, "When two good things compete for the same time, what usually wins?", "Kavio should follow your real default, then ask when it matters.", "urgent=The more urgent one|people=The one involving people|promised=The one I promised|restful=The restful one|paid=The paid one", "o"},
  {"priorities.horizon", 's', 0, "How far ahead do your priorities usually reach?", "A priority for this week and one for this year need different care.", "today=Today|week=This week|month=This month|year=This year|longer=Longer than a year", ""},
}, {
  {"priorities.protected_time", 'm', 3, "Which times should be protected first?", "Choose up to three. Protected time is defended before it is traded.", "mornings=Mornings|evenings=Evenings|weekends=Weekends|meals=Family meals|exercise=Exercise time|deep_work=Focused work", "o"},
  {"priorities.drops_first", 's', 0, "When something has to give, what should drop first?", "A known first casualty is better than a random one.", "chores=Chores|social=Social plans|own_projects=My own projects|admin=Admin that can wait|exercise=Exercise", "o"},
  {"priorities.own_work", 's', 0, "How important is time for your own projects?", "Own work is easy to crowd out and hard to get back.", "essential=Essential|important=Important|nice=Nice to have|not_now=Not for now", ""},
  {"priorities.care_collision", 's', 0, "When care for someone collides with work, what usually happens?", "Knowing the usual outcome lets Kavio plan for it.", "care_wins=Care wins|work_wins=Work wins|depends=It depends on the day|split=I try to do both", ""},
  {"priorities.money_room", 's', 0, "How much room does money leave you right now?", "Money shapes which plans are real.", "comfortable=Comfortable|enough=Enough|tight=Tight|very_tight=Very tight", ""},
  {"priorities.deferred", 's', 0, "What have you been putting off the longest?", "Long-deferred things deserve a decision, even if the decision is no.", "health=A health matter|admin=Admin or paperwork|home=Something at home|conversation=A conversation|project=A project of my own", ""},
  {"priorities.bad_week", 's', 0, "In a bad week, what is the one thing worth keeping?", "One kept thing can carry a bad week.", "sleep=Sleep|people=Time with my people|exercise=Exercise|work=The key work task|routine=My routine", ""},
  {"priorities.enough", 'm', 2, "What would make a week feel like enough?", "Choose up to two. A clear bar lets Kavio say when to stop.", "done=The important thing done|rested=Feeling rested|connected=Time with people|calm=No loose ends|moved=Something moved forward", "o"},
  {"priorities.steady_or_change", 's', 0, "Is this a time to keep things steady or to change them?", "Steady and change need different plans.", "steady=Keep it steady|small=Small changes|big=A big change|unsure_yet=Still deciding", ""},
}},
{"work-patterns", {
  {"work.start", 's', 0, "What most often helps you begin?", "Kavio should offer the form of help that actually lowers the starting cost.", "one_step=One very small next step|deadline=A clear deadline|company=Someone alongside me|meaning=Remembering why it matters|environment=The right environment|momentum=Starting with an easier win|not_sure|other", "x"},
  {"work.overload", 's', 0, "What happens when there is too much?", "This helps Kavio recognise the form of overload without diagnosing it.", "freeze=I freeze|scatter=I jump between things|avoid=I avoid the whole lot|urgent=I do only what feels urgent|push=I push through and pay later|not_sure|other", "x"},
  {"work.finish", 's', 0, "What most often helps you finish?", "Finishing takes different help from starting.", "deadline=A deadline|checklist=A clear checklist|someone_waiting=Someone waiting for it|reward=A reward after|quiet=Uninterrupted time", "o"},
  {"work.accountability", 's', 0, "Does it help when someone expects a result from you?", "Outside expectation can steady some people and crush others.", "helps=Yes, it helps|a_little=A little|pressure=It adds pressure|depends=It depends on who", ""},
}, {
  {"work.first_move", 's', 0, "What is usually your first move on a new task?", "Kavio can offer help that matches how you begin.", "plan=Make a plan|dive=Dive straight in|research=Read up first|ask=Ask someone|wait=Wait until it is urgent", "o"},
  {"work.place", 's', 0, "Where do you do your best work?", "Place matters more than most plans admit.", "home=At home|office=At an office|cafe=Somewhere busy|quiet=Somewhere quiet|moving=On the move", ""},
  {"work.block_length", 's', 0, "How long can you usually focus in one go?", "Blocks longer than your focus waste the end of them.", "short=Under 30 minutes|medium=30 to 60 minutes|long=One to two hours|very_long=More than two hours", ""},
  {"work.interrupt_cost", 's', 0, "What does an interruption cost you?", "Some interruptions cost a minute, some cost the afternoon.", "little=Very little|minutes=A few minutes|block=The rest of the block|day=The day's momentum", ""},
  {"work.parallel_load", 's', 0, "How many things can you keep going at once?", "Too many open threads turn into none finished.", "one=One|two_three=Two or three|several=Several|many=Many, happily", ""},
  {"work.switch_trigger", 's', 0, "What usually makes you switch tasks?", "Knowing the trigger helps Kavio tell a switch from a slip.", "boredom=Boredom|stuck=Getting stuck|messages=Messages|urgency=Something urgent|tiredness=Tiredness", ""},
  {"work.switch_return", 's', 0, "After switching away, how easily do you come back?", "A hard return means Kavio should hold the thread for you.", "easily=Easily|with_note=With a note of where I was|slowly=Slowly|rarely=I rarely come back", ""},
  {"work.estimate", 's', 0, "How good are your time estimates?", "Honest estimates make honest plans.", "accurate=Usually accurate|short=Usually too short|long=Usually too long|wild=All over the place", ""},
  {"work.last_stretch", 's', 0, "How do you handle the last stretch of a task?", "The last ten percent is where many things stall.", "sprint=I sprint|drag=It drags|polish=I polish too long|abandon=I leave it nearly done", "o"},
  {"work.after_gap", 's', 0, "After a break of a few days, what helps you restart?", "Restarting costs more than continuing; the right help lowers it.", "summary=A short summary|small_task=A small task first|plan=A fresh plan|person=Talking to someone", ""},
  {"work.stop_signal", 's', 0, "What tells you it is time to stop for the day?", "A clear stop protects tomorrow.", "clock=The clock|tiredness=Tiredness|done=The task is done|others=Other people|nothing=Nothing, really", "o"},
  {"work.overrun", 'm', 3, "When work overruns, what usually pays for it?", "Choose up to three. The cost of overrun should be visible.", "sleep=Sleep|evenings=Evenings|family=Family time|exercise=Exercise|meals=Meals|weekends=Weekends", "o"},
}},
{"help-contract", {
  {"help.overload", 's', 0, "When you are overloaded, what should Kavio do?", "This is part of the permission and interaction contract.", "one_step=Give me one next step|ranked=Give me a short ranked list|options=Show options and trade-offs|talk=Talk it through with me|not_sure", "x"},
  {"help.drift", 's', 0, "When reality stops matching the plan?", "Choose when Kavio should speak rather than silently watching drift.", "prompt=Tell me promptly|risk=Tell me when something is at risk|checkin=Wait for my check-in|not_sure", "x"},
  {"help.change", 's', 0, "Before Kavio changes a plan?", "This sets authority for planning changes, not outside-world actions.", "always_ask=Always ask|propose=Propose it for my approval|reversible=Make harmless reversible changes and explain|not_sure", "x"},
  {"help.uncertainty", 's', 0, "When Kavio is uncertain?", "Unknowns must remain visible rather than turning into guesses.", "ask=Ask me|show=Show the assumption|leave=Leave it unresolved|not_sure", "x"},
  {"help.tone", 's', 0, "What tone should Kavio use with you?", "Tone decides whether help lands or grates.", "plain=Plain and brief|warm=Warm|direct=Direct|light=Light, with some humour", "o"},
}, {
  {"help.overreach", 's', 0, "When Kavio oversteps, how should it find out?", "A clear signal lets Kavio correct itself quickly.", "tell=I will tell it plainly|ignore=I will ignore it|undo=I will undo what it did|ask=It should ask now and then", ""},
  {"help.interrupt", 's', 0, "When may Kavio interrupt you?", "Interruptions need permission, not just a reason.", "anytime=Any time|urgent=Only for urgent things|breaks=Only between blocks|never=Never; I will check", ""},
  {"help.off_limits", 'm', 4, "Which topics should Kavio not raise on its own?", "Choose up to four. Some things are yours to bring up.", "health=Health|weight=Weight and food|money=Money|family=Family|partner=My partner|faith=Faith", "o"},
  {"help.repeat", 's', 0, "If you ignore a reminder, should Kavio repeat it?", "Repeating can help or nag, depending on you.", "once=Once more|twice=Up to twice|until_done=Until it is done|no=No, once is enough", ""},
  {"help.no_means", 's', 0, "When you say no to a suggestion, what should that mean?", "A no should carry the weight you mean it to.", "not_now=Not now|not_this=Not this one|never=Never again|ask_later=Ask me later", ""},
  {"help.push", 's', 0, "How hard should Kavio push when you are avoiding something?", "Avoidance needs the right amount of pressure, not the most.", "hard=Push hard|firm=Firm but kind|gentle=Gently|not_at_all=Not at all", ""},
  {"help.missed", 's', 0, "When you miss something you planned, what should Kavio do?", "A miss is information, not a verdict.", "reschedule=Reschedule it|ask=Ask what happened|drop=Drop it quietly|note=Just note it", ""},
  {"help.wrong", 's', 0, "When Kavio gets something wrong, what do you want?", "How a mistake is handled matters as much as the mistake.", "fix=Just fix it|explain=Explain what happened|apologise=A short apology|ask=Ask how to do better", ""},
  {"help.quiet", 's', 0, "When should Kavio stay quiet?", "Silence at the right time is a kind of help.", "mornings=In the mornings|evenings=In the evenings|weekends=At weekends|with_people=When I am with people|focus=During focused work", ""},
  {"help.bad_day", 's', 0, "On a bad day, what should Kavio do differently?", "Bad days need a smaller, softer plan.", "less=Ask less of me|fewer=Fewer messages|kind=Be kinder|same=Nothing different", ""},
  {"help.explain", 's', 0, "How much should Kavio explain its suggestions?", "Explanations build trust until they become clutter.", "always=Always|briefly=Briefly|on_request=Only when I ask|never=Never", ""},
  {"help.decide_alone", 'm', 0, "Which small decisions may Kavio take alone?", "Small delegated decisions free attention for big ones.", "order=The order of tasks|timing=Timing of reminders|moves=Moving flexible blocks|drafts=Drafting replies|none=None of them", "o"},
}},
{"self-context", {
  {"self.descriptors", 'm', 6, "Which words describe you as you are?", "Choose up to six. This is self-description, not assessment.", "organised=Organised|spontaneous=Spontaneous|careful=Careful|quick=Quick|caring=Caring|driven=Driven|calm=Calm|restless=Restless|creative=Creative|practical=Practical|private=Private|sociable=Sociable", "xo"},
  {"self.expected_descriptors", 'm', 6, "Which words do others expect of you?", "Choose up to six. The gap between the two lists is often where strain lives.", "organised=Organised|spontaneous=Spontaneous|careful=Careful|quick=Quick|caring=Caring|driven=Driven|calm=Calm|restless=Restless|creative=Creative|practical=Practical|private=Private|sociable=Sociable", "xo"},
  {"self.current_change", 's', 0, "What would you most like to change about how things go?", "A desired change gives Kavio a direction to support.", "calmer=Feel calmer|reliable=Be more reliable|present=Be more present|energy=Have more energy|progress=Make more progress|nothing=Nothing right now", "o"},
}, {
  {"self.reliability_gap", 's', 0, "Where do your intentions and your days part ways most?", "The gap is where help is most useful.", "mornings=Mornings|admin=Admin|exercise=Exercise|messages=Replying to people|sleep=Bedtime", "o"},
  {"self.attention_thief", 's', 0, "What steals your attention most often?", "Naming the thief makes it easier to guard against.", "phone=My phone|messages=Messages|worry=Worry|people=Other people|noise=Noise", ""},
  {"self.energy_drain", 'm', 3, "What drains your energy most?", "Choose up to three. Drains are planned around, not ignored.", "conflict=Conflict|meetings=Meetings|admin=Admin|noise=Noise|commuting=Commuting|uncertainty=Uncertainty", "o"},
  {"self.recovery", 'm', 3, "What helps you recover?", "Choose up to three. Recovery that works deserves room in the week.", "sleep=Sleep|outdoors=Time outdoors|people=Good company|alone=Time alone|movement=Movement|making=Making something", "o"},
  {"self.hard_to_refuse", 's', 0, "What is hardest for you to say no to?", "What you cannot refuse fills the week first.", "family=Family|work=Work requests|friends=Friends|helping=A chance to help|fun=Something fun", ""},
  {"self.beyond_me", 's', 0, "What feels beyond you right now?", "Some things need help, not more effort.", "admin=Admin|health=A health matter|money=Money|relationship=A relationship|nothing=Nothing right now", "o"},
  {"self.after_setback", 's', 0, "After a setback, what do you usually do?", "Kavio can support the way you actually recover.", "regroup=Regroup quickly|withdraw=Withdraw for a while|push=Push harder|talk=Talk to someone|dwell=Dwell on it", ""},
  {"self.what_sticks", 's', 0, "What kind of change has stuck for you before?", "Past changes that lasted show what works for you.", "small=Small steady steps|clean=A clean break|social=Doing it with others|tracked=Tracking it|none=Nothing has stuck yet", ""},
}},
  };
}

// The practical sessions: emptying the head, sorting, planning, deciding, getting unstuck, recovering and reviewing.
std::vector<Block> practical_blocks() {
  return {
{"empty-head", {
  {"empty.capture", 't', 0, "What is taking up space in your head?", "Tasks, worries, promises and ideas may be mixed. Kavio treats them as candidates.", "", ""},
  {"empty.next_use", 's', 0, "What should happen with what you put down?", "Captured things need a next step or they just move the clutter.", "sort=Sort it with me now|later=Sort it later|keep=Just keep it safe|plan=Turn it into a plan", ""},
}, {
  {"empty.mix", 'm', 0, "What kinds of things did you put down?", "Different kinds of things need different handling.", "tasks=Tasks|worries=Worries|promises=Promises|ideas=Ideas|reminders=Reminders", "o"},
  {"empty.completeness", 's', 0, "Is that everything, or just the top layer?", "A partial list should not pass for a whole one.", "everything=Close to everything|most=Most of it|top=Just the top layer|fragment=A fragment", ""},
  {"empty.ownership", 's', 0, "How much of it is yours to do?", "Not everything in your head is your job.", "all=All of it|most=Most of it|half=About half|little=Little of it", ""},
  {"empty.dates", 's', 0, "Do many of these things have dates attached?", "Dated things go to the calendar; the rest need another home.", "most=Most do|some=Some do|few=Few do|none=None do", ""},
  {"empty.urgent_now", 's', 0, "Is any of it urgent today?", "Urgent things should not wait for a sorting session.", "yes_one=Yes, one thing|yes_several=Yes, several|no=No", ""},
  {"empty.weight_source", 's', 0, "What makes it feel heavy?", "Weight comes from volume, fear or vagueness, and each needs different help.", "volume=There is a lot|unclear=It is unclear|fear=Some of it worries me|others=Other people are waiting", "o"},
  {"empty.usual_fate", 's', 0, "What usually happens to lists like this?", "The usual fate of a list predicts this one.", "done=It gets done|partly=Partly done|lost=It gets lost|redone=I write it again", ""},
  {"empty.return", 's', 0, "When should Kavio bring this back to you?", "A list that never returns is a list that is forgotten.", "tonight=Tonight|tomorrow=Tomorrow morning|weekend=At the weekend|when_asked=When I ask", ""},
  {"empty.persistence", 's', 0, "How long have these things been on your mind?", "Old items need a decision more than a reminder.", "days=Days|weeks=Weeks|months=Months|years=Years", ""},
  {"empty.frequency", 's', 0, "How often would you like to empty your head like this?", "A regular emptying keeps the pile small.", "daily=Daily|weekly=Weekly|when_full=When it gets full|rarely=Rarely", ""},
}},
{"sort-priorities", {
  {"sort.horizon", 's', 0, "What horizon are we sorting for?", "A priority only means something for a stated stretch of time.", "today=Today|week=This week|month=This month|quarter=This quarter", "x"},
  {"sort.basis", 's', 0, "What should decide the order?", "The basis of a ranking matters more than the ranking.", "deadline=Deadlines|impact=Impact|people=Who is waiting|energy=My energy|dread=What I dread most", "o"},
  {"sort.pressure", 'm', 0, "Where is the pressure coming from?", "Pressure from outside and from inside need different answers.", "deadlines=Deadlines|people=People waiting|money=Money|self=My own standards|backlog=A growing backlog", "o"},
}, {
  {"sort.output_shape", 's', 0, "What should the result look like?", "The shape of the answer should fit how you will use it.", "one=One thing first|top_three=A top three|ranked=A full ranking|buckets=Now, soon, later", ""},
  {"sort.people_weight", 's', 0, "How much should other people's waiting count?", "Some people's waiting weighs more than your own plans.", "most=More than anything|a_lot=A lot|some=Somewhat|little=Little", ""},
  {"sort.tie_shape", 's', 0, "When two things tie, what should break the tie?", "A tie rule spares you a decision at the worst moment.", "smaller=The smaller one first|sooner=The sooner deadline|dread=The dreaded one first|ask=Ask me", ""},
  {"sort.dread_position", 's', 0, "Where should the thing you dread go?", "Dread shapes a day whether it is planned or not.", "first=First|early=Early|when_fresh=When I am fresh|later=Later", ""},
  {"sort.energy_fit", 's', 0, "Should the order follow your energy?", "Matching tasks to energy can matter more than their rank.", "strictly=Strictly|roughly=Roughly|no=No, rank is rank", ""},
  {"sort.exclusion", 's', 0, "Is there something that should be left out entirely?", "Leaving something out on purpose is a priority too.", "yes=Yes, at least one thing|maybe=Maybe|no=No", ""},
  {"sort.disagreement", 's', 0, "If Kavio's order differs from yours, what then?", "A disagreement is a chance to check the basis.", "mine=Mine wins|explain=Explain yours|compare=Compare them side by side|ask=Ask me each time", ""},
  {"sort.carryover", 's', 0, "What happens to what does not make the cut?", "Things below the line need a home, not oblivion.", "next=Next period|backlog=A backlog|drop=Drop it|review=Review it later", ""},
  {"sort.freshness", 's', 0, "How long should this order hold?", "A ranking goes stale as days change.", "today=Just today|few_days=A few days|week=A week|until_changed=Until I change it", ""},
  {"sort.trigger", 's', 0, "What should prompt a re-sort?", "A clear trigger keeps the order honest.", "new_urgent=Something urgent arrives|missed=A missed deadline|weekly=Every week|asked=Only when I ask", ""},
}},
{"plan-period", {
  {"plan.horizon", 's', 0, "What period are we planning?", "The length of the period decides the grain of the plan.", "day=A day|week=A week|fortnight=Two weeks|month=A month", "x"},
  {"plan.density", 's', 0, "How full should the plan be?", "A plan fuller than life leaves no room for life.", "light=Light|moderate=Moderate|full=Full|packed=Packed", ""},
  {"plan.buffer", 's', 0, "How much buffer should the plan keep?", "Buffer is where surprises land instead of on you.", "none=None|little=A little|quarter=About a quarter|third=About a third|half=Half", "x"},
  {"plan.failure_mode", 's', 0, "How do your plans usually fail?", "Knowing the failure mode lets the plan guard against it.", "overfull=Too much in them|interruptions=Interruptions|energy=Energy runs out|forgotten=I forget them|others=Other people's changes", "o"},
}, {
  {"plan.external_share", 's', 0, "How much of the period is set by others?", "Time set by others is fixed before planning begins.", "little=Little|some=Some|most=Most|nearly_all=Nearly all", ""},
  {"plan.fixed_points", 'm', 0, "Which fixed points does the period hold?", "Fixed points are placed first; everything else fits around them.", "school=School times|work=Work hours|appointments=Appointments|travel=Travel|events=Events|care=Care duties", "xo"},
  {"plan.hard_capacity", 's', 0, "How many hours a day can you really plan?", "Plans built on real hours survive.", "two=Around two|four=Around four|six=Around six|eight=Eight or more", ""},
  {"plan.anchor", 's', 0, "What should anchor the period?", "One anchor gives every day a reference point.", "goal=One goal|routine=A routine|event=A key event|rest=Rest", ""},
  {"plan.day_shape", 's', 0, "What shape should the days take?", "The shape of a day matters as much as its content.", "front=Heavy in the morning|back=Heavy in the afternoon|even=Even through the day|blocks=A few big blocks", ""},
  {"plan.transitions", 's', 0, "How much time do you need between things?", "Transitions that are not planned are taken from something else.", "none=None|five=About five minutes|fifteen=About fifteen minutes|more=More than that", ""},
  {"plan.buffer_purpose", 's', 0, "What is the buffer for?", "Buffer with a purpose is less likely to be spent early.", "surprises=Surprises|overrun=Overruns|rest=Rest|catch_up=Catching up", "o"},
  {"plan.rest", 's', 0, "How should rest appear in the plan?", "Unplanned rest is usually the first thing to go.", "blocks=As real blocks|evenings=As free evenings|days=As whole days off|not_planned=Not planned", ""},
  {"plan.overrun", 's', 0, "When something overruns, what should give way?", "An agreed give-way rule saves a replan in the moment.", "next=The next flexible block|buffer=The buffer|evening=The evening|ask=Ask me", ""},
  {"plan.replan_timing", 's', 0, "When should the plan be revisited?", "A plan revisited at the right time bends instead of breaking.", "daily=Each morning|midweek=Midweek|on_change=When something changes|end=At the end", ""},
  {"plan.visibility", 's', 0, "Who else should see the plan?", "A shared plan sets expectations for others too.", "nobody=Nobody|partner=My partner|family=Family|team=My team", ""},
}},
{"set-direction", {
  {"direction.area", 's', 0, "Which area should the direction be about?", "A direction needs a home in one part of life.", "@domains", "x"},
  {"direction.kind", 's', 0, "What kind of change is it?", "Starting, stopping and keeping need different support.", "start=Start something|stop=Stop something|more=Do more of something|less=Do less of something|keep=Keep something going", "o"},
  {"direction.time", 's', 0, "Over what time should the change show?", "A direction without a time frame is a wish.", "month=A month|quarter=Three months|half_year=Six months|year=A year", "x"},
  {"direction.first_sign", 's', 0, "What would be the first sign it is working?", "An early sign lets Kavio tell progress from hope.", "feeling=I feel different|doing=I am doing it regularly|others=Others notice|result=A visible result", "o"},
}, {
  {"direction.stall_point", 's', 0, "Where have attempts like this stalled before?", "The old stall point is where support matters most.", "start=At the start|week_two=After a week or two|busy=When life got busy|setback=After a setback|never_tried=I have not tried before", ""},
  {"direction.weekly_claim", 's', 0, "How much of a week can this claim?", "A direction that claims no time is not a direction.", "hour=An hour|few_hours=A few hours|day=A day|more=More than a day", ""},
  {"direction.cost", 'm', 3, "What will it cost?", "Choose up to three. Costs named in advance are easier to pay.", "time=Time|money=Money|sleep=Sleep|social=Social time|comfort=Comfort|status=Status", "o"},
  {"direction.competing", 's', 0, "What competes with it most?", "The competitor decides many of the hard days.", "work=Work|family=Family|rest=Rest|other_goal=Another goal|habit=An old habit", "o"},
  {"direction.prerequisite", 's', 0, "Does something need to happen first?", "A missing first step can look like lack of will.", "no=No|small=A small step|big=A big step|someone=Someone else's move", ""},
  {"direction.dependence", 's', 0, "How much does it depend on other people?", "Dependence on others changes what can be promised.", "none=Not at all|little=A little|much=A lot|entirely=Entirely", ""},
  {"direction.pace", 's', 0, "What pace suits it?", "Pace that fits the rest of life lasts longer.", "slow=Slow and steady|steady=Steady|fast=Fast|bursts=In bursts", ""},
  {"direction.wrong_signal", 's', 0, "What would tell you it is the wrong direction?", "A direction worth having can be recognised as wrong.", "dread=Growing dread|cost=The cost is too high|no_change=Nothing changes|others=Others are hurt", ""},
  {"direction.review_interval", 's', 0, "How often should Kavio check on it?", "A regular check keeps a direction alive.", "weekly=Weekly|fortnightly=Every two weeks|monthly=Monthly|when_asked=When I ask", ""},
  {"direction.stall_response", 's', 0, "When it stalls, what should Kavio do?", "A planned response to a stall is kinder than surprise.", "smaller=Suggest a smaller step|ask=Ask what happened|remind=Remind me why|wait=Wait for me", ""},
  {"direction.retire", 's', 0, "When should this direction be retired?", "A direction that can end is easier to start.", "achieved=When it is achieved|time=When the time is up|cost=When it costs too much|never=Never", "o"},
}},
{"make-decision", {
  {"decision.reversibility", 's', 0, "How reversible is this decision?", "Reversible decisions deserve less agonising.", "easy=Easy to undo|costly=Undoable at a cost|hard=Hard to undo|final=Final", ""},
  {"decision.criteria", 'm', 3, "What matters most in choosing?", "Choose up to three. Named criteria turn a knot into a comparison.", "money=Money|time=Time|people=The people involved|health=Health|growth=Growth|security=Security|freedom=Freedom|enjoyment=Enjoyment", "xo"},
  {"decision.block", 's', 0, "What is actually blocking the decision?", "The real block is often not the one first named.", "information=Missing information|fear=Fear of getting it wrong|others=Other people's views|options=Too many options|timing=It is not the right time", "o"},
}, {
  {"decision.default", 's', 0, "What happens if you decide nothing?", "Not deciding is also a decision, with its own result.", "stays=Things stay as they are|worse=Things get worse|decided=Someone decides for me|lost=The chance is lost", ""},
  {"decision.deadline_source", 's', 0, "Where does the deadline come from?", "A real deadline and an invented one feel the same until checked.", "outside=Outside|self=Myself|others=Other people|none=There is none", ""},
  {"decision.age", 's', 0, "How long has this been waiting?", "Old decisions weigh more than their size.", "days=Days|weeks=Weeks|months=Months|years=Years", ""},
  {"decision.occupancy", 's', 0, "How much of your mind does it take?", "A decision that fills the mind costs more than its stakes.", "little=Little|some=Some|much=A lot|constant=It is always there", ""},
  {"decision.leaning", 's', 0, "Which way are you leaning?", "A leaning is information, even when it is not a decision.", "clear=Clearly one way|slight=Slightly one way|torn=Torn|none=No leaning yet", ""},
  {"decision.missing", 's', 0, "What is the most important missing piece?", "Finding the missing piece may be the whole task.", "facts=Facts|opinion=Someone's opinion|feeling=How I feel about it|time=Time to think", ""},
  {"decision.affects", 'm', 0, "Who does the decision affect?", "Those affected may need to be asked or told.", "me=Just me|partner=My partner|children=My children|family=Family|work=People at work|friends=Friends", "o"},
  {"decision.worst_case", 's', 0, "How bad is the worst case?", "A named worst case is often smaller than a vague one.", "mild=Mild|uncomfortable=Uncomfortable|serious=Serious|severe=Severe", ""},
  {"decision.method", 's', 0, "How do you like to decide?", "The method should fit you, not a textbook.", "list=A list of pros and cons|talk=Talking it through|sleep=Sleeping on it|gut=My gut|test=A small test", ""},
  {"decision.pattern", 's', 0, "How do decisions like this usually go for you?", "Past patterns predict the next knot.", "quick=I decide quickly|late=I decide late|avoid=I avoid them|regret=I second-guess after", ""},
  {"decision.closed_when", 's', 0, "When is the decision really closed?", "A decision that never closes keeps costing.", "said=When I say it|acted=When I act on it|told=When I tell someone|settled=When it feels settled", ""},
  {"decision.contact", 's', 0, "Should Kavio follow up on this decision?", "A follow-up keeps a decision from drifting open again.", "tomorrow=Tomorrow|few_days=In a few days|week=In a week|no=No", ""},
}},
{"get-unstuck", {
  {"stuck.shape", 's', 0, "What does being stuck look like here?", "The shape of the block decides the next move.", "cant_start=I cannot start|lost_thread=I lost the thread|too_big=It is too big|waiting=I am waiting on something|dont_want=I do not want to", "o"},
  {"stuck.help", 's', 0, "What kind of help would move it?", "The right help is the one that fits the block.", "step=One tiny step|plan=A plan|company=Company while I do it|permission=Permission to drop it|deadline=A deadline", "o"},
  {"stuck.contact", 's', 0, "When should Kavio check back?", "A check-back keeps a stuck thing from sinking.", "hour=In an hour|tonight=Tonight|tomorrow=Tomorrow|no=No need", ""},
}, {
  {"stuck.stage", 's', 0, "At what stage is it stuck?", "Stuck at the start and stuck near the end are different problems.", "start=Before the start|early=Early on|middle=In the middle|end=Near the end", ""},
  {"stuck.last_attempt", 's', 0, "When did you last try?", "Recent attempts tell a different story from old ones.", "today=Today|week=This week|month=This month|long=Long ago", ""},
  {"stuck.unpleasant_part", 's', 0, "Which part is the unpleasant one?", "Often one part carries all the dread.", "starting=Starting|deciding=Deciding|asking=Asking someone|boring=The boring part|judged=Being judged", "o"},
  {"stuck.done_clear", 's', 0, "Is it clear what done looks like?", "Vague done means endless work.", "clear=Clear|roughly=Roughly|unclear=Unclear|unknown=Unknown", ""},
  {"stuck.real_size", 's', 0, "How big is it really?", "The real size is often smaller than the felt size.", "minutes=Minutes|hour=An hour|hours=A few hours|days=Days", "x"},
  {"stuck.where", 's', 0, "Where would you do it?", "A place can make starting easier.", "home=At home|work=At work|out=Out somewhere|anywhere=Anywhere", ""},
  {"stuck.waiting_on", 's', 0, "Are you waiting on someone?", "Waiting on others is a different kind of stuck.", "no=No|reply=A reply|decision=A decision|thing=Something to arrive", ""},
  {"stuck.chase", 's', 0, "Should someone be chased?", "A chase is often the true next step.", "yes=Yes|maybe=Maybe|no=No", ""},
  {"stuck.still_want", 's', 0, "Do you still want this?", "Some stuck things are finished wanting.", "yes=Yes|partly=Partly|no=No|unsure_now=I have stopped knowing", ""},
  {"stuck.if_dropped", 's', 0, "What would happen if you dropped it?", "A look at dropping can free or firm up the choice.", "nothing=Nothing much|relief=Relief|trouble=Trouble|regret=Regret", ""},
  {"stuck.makes_worse", 'm', 0, "What makes it worse?", "Knowing what worsens a block helps avoid it.", "pressure=Pressure|reminders=Reminders|tiredness=Tiredness|others=Other people's questions|time=More time passing", "o"},
  {"stuck.if_still_stuck", 's', 0, "If it is still stuck tomorrow, what then?", "A plan for tomorrow's stuck is kinder than surprise.", "smaller=Make it smaller|help=Get help|drop=Drop it|wait=Wait a week", ""},
}},
{"recover-plan", {
  {"recover.changed", 'm', 0, "What changed?", "Naming what changed keeps a changed reality from reading as failure.", "time=Less time|energy=Less energy|new_task=A new urgent task|others=Someone else's change|health=Health|mood=Mood", "xo"},
  {"recover.posture", 's', 0, "How do you want to handle the rest of the day?", "The posture decides how much of the plan survives.", "salvage=Salvage what I can|essentials=Keep only essentials|restart=Restart the plan|rest=Rest and start again tomorrow", ""},
  {"recover.release", 's', 0, "What can be released without harm?", "Releasing on purpose is not the same as failing.", "some=Some of it|most=Most of it|little=Very little|nothing=Nothing", ""},
}, {
  {"recover.time_left", 's', 0, "How much usable time is left today?", "The remaining plan must fit the remaining time.", "none=None|hour=An hour|few=A few hours|half=Half a day", ""},
  {"recover.still_happening", 's', 0, "Is the disruption still going on?", "A disruption in progress needs a different plan from one that has passed.", "over=It is over|ongoing=It is ongoing|coming_back=It may come back", ""},
  {"recover.immovable", 'm', 0, "What still cannot move?", "What cannot move is placed first in the new plan.", "pickup=A pickup|meeting=A meeting|deadline=A deadline|appointment=An appointment|nothing=Nothing", "o"},
  {"recover.someone_waiting", 's', 0, "Is someone waiting on something you planned?", "People waiting should hear from you before they wonder.", "no=No|one=One person|several=Several people", ""},
  {"recover.tell_them", 's', 0, "Should they be told?", "A short note now prevents a long explanation later.", "now=Yes, now|later=Later today|no=No need", ""},
  {"recover.first_move", 's', 0, "What is the first move now?", "A first move restarts the day.", "smallest=The smallest task|urgent=The urgent one|message=A message to someone|break=A short break", ""},
  {"recover.released_fate", 's', 0, "Where should the released things go?", "Released things need a place to land.", "tomorrow=Tomorrow|later=Later this week|backlog=The backlog|drop=Nowhere, drop them", ""},
  {"recover.tomorrow_load", 's', 0, "How heavy should tomorrow be after this?", "Tomorrow should not pay for today twice.", "much_lighter=Much lighter|lighter=Lighter than usual|normal=Normal|heavier=Heavier to catch up", "x"},
  {"recover.tomorrow_start", 's', 0, "How should tomorrow start?", "A gentle start can absorb today's spill.", "early=Early|usual=As usual|slow=Slowly|review=With a review", ""},
  {"recover.recurrence", 's', 0, "Does this kind of disruption happen often?", "A recurring disruption belongs in the plan, not outside it.", "first=First time|sometimes=Sometimes|often=Often|always=Always", ""},
  {"recover.contact_rest", 's', 0, "Should Kavio be quiet for the rest of the day?", "After a disruption, silence can be a gift.", "quiet=Yes, be quiet|urgent_only=Only for urgent things|normal=No, carry on", ""},
}},
{"review-reality", {
  {"review.match", 's', 0, "How well did the day match the plan?", "Outcomes correct Kavio's model better than intentions.", "closely=Closely|mostly=Mostly|partly=Partly|barely=Barely|not_at_all=Not at all", "x"},
  {"review.cause", 's', 0, "What mostly explains the difference?", "A cause named now improves the next plan.", "overplanned=Too much planned|interrupted=Interruptions|energy=Energy|estimates=Wrong estimates|choice=I chose differently", "o"},
  {"review.adjust", 's', 0, "What should Kavio adjust?", "A small correction now beats a big one later.", "less=Plan less|buffer=More buffer|timing=Different timing|nothing=Nothing", "o"},
}, {
  {"review.typical", 's', 0, "Was it a typical day?", "A typical day teaches more than an unusual one.", "typical=Typical|unusual=Unusual|exceptional=Exceptional", ""},
  {"review.duration_gap", 's', 0, "How did tasks compare with their planned time?", "Duration gaps are the most common planning error.", "shorter=Shorter|matched=About right|longer=Longer|much_longer=Much longer", ""},
  {"review.unplanned", 'm', 0, "What unplanned things took time?", "Unplanned time should be counted, not hidden.", "messages=Messages|calls=Calls|people=People|errands=Errands|fixes=Fixing something", "o"},
  {"review.what_held", 's', 0, "What held up best?", "What held is worth keeping.", "morning=The morning plan|anchor=The anchor task|breaks=The breaks|evening=The evening|nothing=Nothing held", "o"},
  {"review.direction", 's', 0, "Did the day move your direction forward?", "Direction is measured in days like this one.", "yes=Yes|a_little=A little|no=No|backwards=It went backwards", ""},
  {"review.her_error", 'm', 3, "Where was Kavio most wrong?", "Choose up to three. Kavio's errors should be named so they can be corrected.", "timing=Timing|load=How much it planned|priorities=Priorities|tone=Tone|reminders=Reminders", "o"},
  {"review.contact_timing", 's', 0, "Were Kavio's messages well timed?", "Badly timed help is not help.", "good=Well timed|some=Some were off|poor=Poorly timed|none=There were none", ""},
  {"review.unanswered", 's', 0, "Did anything go unanswered that should not have?", "An unanswered message can weigh on tomorrow.", "no=No|one=One thing|several=Several things", ""},
  {"review.certainty", 's', 0, "How sure are you of this review?", "A tired review should count for less.", "sure=Sure|fairly=Fairly sure|unsure_now=Not very", ""},
  {"review.correction_scope", 's', 0, "Should the correction apply beyond today?", "A one-off lesson should not reshape every day.", "today=Just today|this_week=This week|generally=Generally", ""},
  {"review.repeat_tomorrow", 's', 0, "Should tomorrow look like today?", "A good day is worth repeating on purpose.", "yes=Yes|mostly=Mostly|no=No", ""},
}},
  };
}

// The reflective sessions: wants against shoulds, patterns, expectations, what serves a life and its review.
std::vector<Block> reflective_blocks() {
  // The first list of each session here has three questions and the second has six to nine.
  // Question prefixes need not match the session id: two-things uses "ambivalence." and
  // life-serving uses "service.". The prefix "review." is shared with the practical session
  // review-reality, so a new id in life-review has to be checked against that one too;
  // review.life_direction, for instance, stands beside review.direction there. Like the other two
  // tables, this one is copied out of a braced list into the vector, so a call builds the whole
  // table anew, which is why BLOCKS keeps the result.
  return {
{"want-versus-should", {
  {"want_should.source", 's', 0, "Where does the should come from?", "The source of a should changes how much it binds.", "self=Myself|family=Family|work=Work|society=What people expect|past=An old promise", "o"},
  {"want_should.desire", 's', 0, "How much do you actually want it?", "Desire and duty can live in one task.", "a_lot=A lot|somewhat=Somewhat|little=A little|not_at_all=Not at all", ""},
  {"want_should.action", 's', 0, "What are you doing about it now?", "What you do is the current answer.", "doing=Doing it|avoiding=Avoiding it|half=Half doing it|nothing=Nothing yet", ""},
}, {
  {"want_should.repeat", 's', 0, "Does this tension come back often?", "A recurring tension deserves a standing decision.", "first=First time|sometimes=Sometimes|often=Often|always=Always", ""},
  {"want_should.plan_behaviour", 's', 0, "How does it show in your plans?", "Tensions often hide in how plans are kept.", "postponed=It keeps getting postponed|squeezed=It gets squeezed in|resented=I do it resentfully|invisible=It never reaches the plan", ""},
  {"want_should.energy_cost", 's', 0, "What does carrying it cost in energy?", "Unresolved tension drains quietly.", "little=Little|some=Some|much=A lot|exhausting=It is exhausting", ""},
  {"want_should.cost_of_declining", 's', 0, "What would declining the should cost?", "Naming the cost of no makes the choice real.", "nothing=Nothing much|guilt=Guilt|conflict=Conflict|money=Money|relationship=A relationship", ""},
  {"want_should.if_free", 's', 0, "If you were free to choose, what would you do?", "The free choice is information, not a command.", "do_it=Do it anyway|less=Do less of it|differently=Do it differently|drop=Drop it", ""},
  {"want_should.negotiable", 's', 0, "Is the should negotiable?", "Many shoulds are more negotiable than they seem.", "yes=Yes|partly=Partly|no=No", ""},
  {"want_should.kavio_role", 's', 0, "What should Kavio do with this tension?", "Kavio can help hold a tension without resolving it.", "remind=Remind me why|protect=Protect the want|support=Support the should|watch=Just watch it", ""},
}},
{"two-things", {
  {"ambivalence.shape", 's', 0, "What are the two things that are both true?", "Ambivalence has a shape; naming it is the first step.", "want_both=I want both|want_neither=I want neither|love_fear=I love it and fear it|right_hard=It is right and hard", "o"},
  {"ambivalence.protect", 's', 0, "What should be protected while it stays open?", "An open question can still have guards.", "relationship=A relationship|health=My health|money=Money|time=My time|peace=My peace", "o"},
  {"ambivalence.test", 's', 0, "Is there a small test that could help?", "A small test can show what thinking cannot.", "yes=Yes, I can think of one|maybe=Maybe|no=No", ""},
}, {
  {"ambivalence.duration", 's', 0, "How long has it been open?", "A long-open question has costs of its own.", "days=Days|weeks=Weeks|months=Months|years=Years", ""},
  {"ambivalence.attempt", 's', 0, "Have you tried to settle it before?", "Past attempts show what has not worked.", "no=No|once=Once|several=Several times|often=Often", ""},
  {"ambivalence.reversal_signal", 's', 0, "What would tip it one way?", "Naming the tipping point makes it noticeable.", "event=An event|person=Someone's view|feeling=A feeling|deadline=A deadline", "o"},
  {"ambivalence.quiet_side", 's', 0, "Which side gets less of a hearing?", "The quiet side often holds the missing reason.", "first=The first|second=The second|both=Both equally", ""},
  {"ambivalence.cost_of_open", 'm', 0, "What does keeping it open cost?", "Keeping a question open is not free.", "sleep=Sleep|focus=Focus|money=Money|relationships=Relationships|nothing=Nothing much", "o"},
  {"ambivalence.sequence", 's', 0, "Could both be had in sequence?", "Sometimes both are possible, just not at once.", "yes=Yes|maybe=Maybe|no=No", ""},
  {"ambivalence.meantime", 's', 0, "What should happen in the meantime?", "The meantime can be planned too.", "nothing=Nothing changes|small=Small steps on both|pause=Pause both|one=Lean one way for now", ""},
}},
{"repeating-pattern", {
  {"pattern.before", 's', 0, "What usually comes right before it?", "A pattern's trigger is where change can start.", "tiredness=Tiredness|stress=Stress|conflict=Conflict|boredom=Boredom|certain_people=Certain people", "o"},
  {"pattern.function", 's', 0, "What might the pattern do for you?", "A pattern often serves something, even when it costs.", "relief=Relief|avoidance=Avoiding something|comfort=Comfort|control=A sense of control", "o"},
  {"pattern.confidence", 's', 0, "How sure are you that this is a pattern?", "A pattern is a hypothesis until it is checked.", "sure=Sure|fairly=Fairly sure|suspect=I suspect so|unsure_now=Not sure at all", ""},
}, {
  {"pattern.where", 'm', 4, "Where does it show up?", "Choose up to four. Where it appears narrows the cause.", "work=Work|home=Home|family=Family|friends=Friends|health=Health|money=Money", "o"},
  {"pattern.frequency", 's', 0, "How often does it happen?", "Frequency decides how much attention it deserves.", "daily=Daily|weekly=Weekly|monthly=Monthly|rarely=Rarely", ""},
  {"pattern.timing", 's', 0, "When does it tend to happen?", "Timing can reveal the trigger.", "mornings=Mornings|evenings=Evenings|weekends=Weekends|busy_times=Busy times|no_pattern=No clear time", ""},
  {"pattern.early_sign", 's', 0, "What is the earliest sign it is starting?", "An early sign is a chance to step in.", "feeling=A feeling|thought=A thought|action=An action|body=A body signal", ""},
  {"pattern.after", 's', 0, "How do you feel after?", "The aftermath shows what the pattern costs.", "relieved=Relieved|guilty=Guilty|tired=Tired|nothing=Nothing much", ""},
  {"pattern.cost_bearer", 's', 0, "Who bears the cost?", "A pattern's cost may fall on others.", "me=Me|partner=My partner|family=Family|work=Work|everyone=Everyone around me", ""},
  {"pattern.exceptions", 's', 0, "When does it not happen?", "Exceptions hold clues.", "rested=When I am rested|supported=When I have support|planned=When it is planned|never=It always happens", "o"},
  {"pattern.attempts", 'm', 0, "What have you tried so far?", "Past attempts shape the next one.", "willpower=Willpower|rules=Rules|avoidance=Avoiding triggers|help=Getting help|nothing=Nothing yet", "o"},
  {"pattern.interruption", 's', 0, "How should Kavio interrupt the pattern?", "An agreed interruption is help; an unagreed one is nagging.", "gentle=A gentle note|question=A question|reminder=A reminder of why|dont=It should not", ""},
}},
{"whose-expectation", {
  {"expectation.source", 's', 0, "Whose expectation is this?", "The origin of an expectation is not its authority.", "mine=Mine|parents=My parents|partner=My partner|work=Work|culture=The culture around me", "o"},
  {"expectation.alignment", 's', 0, "How much do you endorse it today?", "Endorsement now matters more than where it came from.", "fully=Fully|mostly=Mostly|partly=Partly|not_at_all=Not at all", "x"},
  {"expectation.response", 's', 0, "What do you want to do with it?", "You can keep, reshape or set down an expectation.", "keep=Keep it|reshape=Reshape it|set_down=Set it down|decide_later=Decide later", ""},
}, {
  {"expectation.content", 's', 0, "What is the expectation about?", "Its subject shows where it bites.", "work=Work|money=Money|family=Family|looks=How I look|achievement=Achievement", ""},
  {"expectation.age", 's', 0, "How long have you carried it?", "Old expectations often outlive their reasons.", "recent=Recently|years=Some years|long=A long time|always=Always", ""},
  {"expectation.tested", 's', 0, "Have you ever tested it?", "An untested expectation is an assumption.", "yes=Yes|partly=Partly|no=No", ""},
  {"expectation.consequence", 's', 0, "What happens when you do not meet it?", "The felt consequence shows its grip.", "nothing=Nothing|guilt=Guilt|disapproval=Disapproval|conflict=Conflict", ""},
  {"expectation.pressure_time", 's', 0, "When does it press hardest?", "Pressure that has a time can be planned for.", "mornings=Mornings|evenings=Evenings|holidays=Holidays|visits=Family visits|reviews=Work reviews", "o"},
  {"expectation.cost", 'm', 0, "What does meeting it cost you?", "Meeting an expectation has a price too.", "time=Time|money=Money|energy=Energy|honesty=Honesty|freedom=Freedom", "o"},
  {"expectation.conflict", 's', 0, "Does it clash with what you want?", "A clash shows where a choice is waiting.", "no=No|sometimes=Sometimes|often=Often|always=Always", ""},
  {"expectation.kavio_role", 's', 0, "How should Kavio treat this expectation?", "Kavio should know whether to support or question it.", "support=Support it|question=Question it gently|ignore=Ignore it|ask=Ask me each time", ""},
}},
{"life-serving", {
  {"service.role", 's', 0, "What role does this pursuit play in your life?", "A pursuit's role decides how much it may claim.", "central=Central|important=Important|side=A side interest|habit=A habit", "o"},
  {"service.cost", 'm', 0, "What does it cost you?", "Cost is part of meaning, not opposed to it.", "time=Time|money=Money|relationships=Relationships|health=Health|sleep=Sleep", "o"},
  {"service.verdict", 's', 0, "Is it serving the life you want?", "A plain verdict helps decide what comes next.", "yes=Yes|mostly=Mostly|partly=Partly|no=No", "x"},
}, {
  {"service.chosen", 's', 0, "Did you choose it, or did it happen?", "Chosen and inherited pursuits feel different.", "chose=I chose it|drifted=I drifted into it|given=It was given to me|mix=A mix", ""},
  {"service.time_shape", 's', 0, "How does it take its time?", "Time shape shows what it crowds out.", "daily=A little every day|weekly=Weekly blocks|bursts=In bursts|constant=Constantly", ""},
  {"service.stall", 's', 0, "Has it stalled?", "A stalled pursuit may need ending or restarting.", "no=No|slowing=It is slowing|stalled=It has stalled|long_stalled=Long stalled", ""},
  {"service.evidence", 's', 0, "What shows it is worth it?", "Evidence keeps meaning from being only a story.", "joy=Joy|results=Results|others=Other people benefit|growth=I grow", ""},
  {"service.if_stopped", 'm', 0, "If you stopped, what would you lose?", "Loss shows what the pursuit gives.", "identity=Part of who I am|income=Income|people=People|joy=Joy|structure=Structure", "o"},
  {"service.if_stopped_gained", 'm', 0, "If you stopped, what would you gain?", "Gain shows what the pursuit costs.", "time=Time|rest=Rest|money=Money|freedom=Freedom|relationships=Relationships", "o"},
  {"service.smaller", 's', 0, "Could a smaller version serve you better?", "Smaller can be wiser than all or nothing.", "yes=Yes|maybe=Maybe|no=No", ""},
  {"service.season", 's', 0, "Is this its season?", "Some pursuits belong to a season of life.", "yes=Yes|ending=The season is ending|later=Its season is later|always=It is always in season", ""},
  {"service.meantime", 's', 0, "What should happen while you decide?", "The meantime should be chosen, not defaulted.", "continue=Continue as is|reduce=Reduce it|pause=Pause it|protect=Protect it", ""},
}},
{"life-review", {
  {"review.needs", 's', 0, "Which need is least met right now?", "A review beyond productivity starts with needs.", "rest=Rest|connection=Connection|meaning=Meaning|security=Security|play=Play|autonomy=Autonomy", "o"},
  {"review.wellbeing", 's', 0, "How would you rate your wellbeing lately?", "Wellbeing is worth tracking alongside output.", "good=Good|fair=Fair|low=Low|very_low=Very low", ""},
  {"review.next", 's', 0, "What should change next?", "One change at a time is easier to keep.", "rest=More rest|people=More time with people|less_work=Less work|movement=More movement|nothing=Nothing right now", "o"},
}, {
  {"review.life_direction", 's', 0, "Is life heading where you want?", "Direction matters more than speed.", "yes=Yes|mostly=Mostly|unsure_now=Hard to tell|no=No", ""},
  {"review.life_baseline", 'm', 4, "What is in place that should stay?", "Choose up to four. A baseline worth keeping is worth naming.", "sleep=Good sleep|people=Close people|work=Meaningful work|home=A good home|health=Health|routine=A routine", "o"},
  {"review.life_stable", 'm', 0, "What feels stable?", "Stable ground is where change can stand.", "home=Home|money=Money|relationships=Relationships|work=Work|health=Health|nothing=Nothing right now", "o"},
  {"review.life_sustainable", 's', 0, "Is the current pace sustainable?", "An unsustainable pace ends on its own terms.", "yes=Yes|for_now=For now|barely=Barely|no=No", ""},
  {"review.life_worst_case", 's', 0, "What would you regret most in a year?", "Imagined regret points at what matters.", "health=Neglected health|people=Lost time with people|chances=Missed chances|stuck=Staying stuck", "o"},
  {"review.life_pace", 's', 0, "How should the next month feel?", "A chosen pace is easier to keep.", "slower=Slower|same=The same|faster=Faster|steadier=Steadier", ""},
}},
  };
}

}  // namespace

// Sessions in catalogue order: foundation, then practical, then reflective.
const std::vector<Block>& BLOCKS() {
  // The lambda is called on the spot, which lets the list be filled step by step and still be
  // const. As a local static it is built on the first call, once even if several threads arrive
  // together, and other static objects can call BLOCKS during start-up without depending on the
  // order in which source files are initialised. If building it throws, for example when memory
  // runs out, the static stays unset and the next call tries again.
  static const std::vector<Block> b = [] {
    // The vector may move its blocks to new storage while it grows. That is harmless at this
    // point, because nothing outside the lambda can refer to a block before the list is complete.
    std::vector<Block> all;
    // The braces hold three function pointers, so each table function must keep the same signature
    // for `auto` to deduce one type. Their order here is the catalogue order, as nothing sorts
    // afterwards: seven foundation sessions take indexes 0 to 6, eight practical ones 7 to 14 and
    // six reflective ones 15 to 20, 21 in all. A session added to the foundation table therefore
    // shifts the index of every practical and reflective one. The vector returned by family()
    // lives until its inner loop ends, so its blocks can be moved out and their strings need no
    // second copy.
    for (auto family : {foundation_blocks, practical_blocks, reflective_blocks})
      for (auto& block : family()) all.push_back(std::move(block));
    // The finished vector becomes the static itself, without its blocks being copied again.
    return all;
  }();
  // Every call returns a reference to the same list, and the list does not change after it is
  // built. References and pointers to its blocks therefore stay valid until static objects are
  // destroyed at program exit, and callers need not copy it.
  return b;
}

}  // namespace kavio::interview::guided_sessions::bank
