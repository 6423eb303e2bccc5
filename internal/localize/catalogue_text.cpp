// The shipped catalogue: Russian key | English | Armenian, one entry a line. Keys and texts are
// exact, blanks included ("Ошибка: " ends with a space, "  [владелец]" begins with two).
#include "localize/catalogue.h"

namespace velmor::localize {

namespace {

// A raw string, so every byte between the delimiters is taken as written, backslashes and leading
// or trailing blanks included. The line feed after the opening delimiter yields an empty first
// line, which Parse skips like the blank separator lines, since a lone empty field is not three.
// No field may contain a bar or a line feed: a line with an extra bar becomes four fields and is
// dropped without notice. Every entry with printf conversions, such as "%d", "%s" or the two
// "%.1f", carries the same conversions in the same order in all three columns.
constexpr std::string_view kCatalogueText = R"catalogue(
Система|System|Համակարգ
Сеть|Network|Ցանց
Справка|Help|Օգնություն
Настройки|Settings|Կարգավորումներ
Настройки…|Settings…|Կարգավորումներ…
Включить / выключить|Turn on / off|Միացնել / անջատել
Закрыть управление (VPN продолжит работу)|Close window (VPN keeps running)|Փակել պատուհանը (VPN-ը կշարունակի աշխատել)
Создать сеть…|Create network…|Ստեղծել ցանց…
Присоединиться к сети…|Join network…|Միանալ ցանցին…
О программе|About|Ծրագրի մասին
Свернуть|Minimize|Ծալել
Закрыть в трей|Minimize to tray|Թաքցնել սկուտեղում
МОИ СЕТИ|MY NETWORKS|ԻՄ ՑԱՆՑԵՐԸ
Подключение…|Connecting…|Միացում…
Создать сеть|Create network|Ստեղծել ցանց
Присоединиться к сети|Join network|Միանալ ցանցին
Подключение к серверу…|Connecting to server…|Միացում սերվերին…
Адрес сервера и порт|Server address and port|Սերվերի հասցեն և պորտը
Имя компьютера|Computer name|Համակարգչի անունը
Укажите корректный адрес сервера и порт; имя — от 1 до 64 байт.|Enter a valid server address and port; the name must be 1–64 bytes.|Նշեք սերվերի ճիշտ հասցեն և պորտը, անունը՝ 1–64 բայթ։
Сначала дождитесь подключения к серверу.|Wait for the server connection first.|Նախ սպասեք սերվերին միանալուն։
Название сети|Network name|Ցանցի անունը
Пароль сети (не менее 8 символов)|Network password (at least 8 characters)|Ցանցի գաղտնաբառը (առնվազն 8 նիշ)
Удалить эту сеть для всех участников?|Delete this network for all members?|Ջնջե՞լ այս ցանցը բոլոր մասնակիցների համար
Выйти из этой сети?|Leave this network?|Դուրս գա՞լ այս ցանցից
Выдать этому компьютеру права администратора сети?|Make this computer a network administrator?|Տա՞լ այս համակարգչին ցանցի ադմինիստրատորի իրավունքներ
Отозвать права администратора у этого компьютера?|Revoke this computer's administrator rights?|Հե՞տ կանչել այս համակարգչի ադմինիստրատորի իրավունքները
Удалить этот компьютер из сети?|Remove this computer from the network?|Հեռացնե՞լ այս համակարգիչը ցանցից
Передать владение сетью этому компьютеру?|Transfer network ownership to this computer?|Փոխանցե՞լ ցանցի սեփականությունը այս համակարգչին
Переименовать сеть|Rename network|Վերանվանել ցանցը
Новое название|New name|Նոր անուն
Изменить пароль сети|Change network password|Փոխել ցանցի գաղտնաբառը
Новый пароль (не менее 8 символов)|New password (at least 8 characters)|Նոր գաղտնաբառ (առնվազն 8 նիշ)
Не удалось открыть окно ping (код %d).|Could not open ping (code %d).|Չհաջողվեց բացել ping-ի պատուհանը (կոդ %d)։
Выключено|Off|Անջատված է
Сети: %d   ↑ %.1f КБ   ↓ %.1f КБ|Networks: %d   ↑ %.1f KB   ↓ %.1f KB|Ցանցեր՝ %d   ↑ %.1f ԿԲ   ↓ %.1f ԿԲ
  [владелец]|  [owner]|  [սեփականատեր]
  [админ]|  [admin]|  [ադմին]
  (вы)|  (you)|  (դուք)
%dмс|%dms|%dմվ
Переименовать сеть…|Rename network…|Վերանվանել ցանցը…
Изменить пароль…|Change password…|Փոխել գաղտնաբառը…
Удалить сеть…|Delete network…|Ջնջել ցանցը…
Выйти из сети…|Leave network…|Դուրս գալ ցանցից…
Копировать IP-адрес|Copy IP address|Պատճենել IP հասցեն
Копировать имя|Copy name|Պատճենել անունը
Проверить соединение (ping)|Check connection (ping)|Ստուգել կապը (ping)
Отозвать права администратора…|Revoke administrator rights…|Հետ կանչել ադմինիստրատորի իրավունքները…
Назначить администратором…|Make administrator…|Նշանակել ադմինիստրատոր…
Удалить компьютер из сети…|Remove computer…|Հեռացնել համակարգիչը ցանցից…
Передать владение сетью…|Transfer ownership…|Փոխանցել ցանցի սեփականությունը…
Открыть Velmor VPN|Open Velmor VPN|Բացել Velmor VPN-ը
Закрыть управление|Close window|Փակել պատուհանը
Отключить автообновление|Disable automatic updates|Անջատել ավտոմատ թարմացումը
Отмена|Cancel|Չեղարկել
Язык|Language|Լեզու
Системный|System default|Համակարգային

Ошибка: |Error: |Սխալ՝ 
Переподключение через %d сек…|Reconnecting in %d seconds…|Վերամիացում %d վայրկյանից…
В сети · защищённое соединение|Online · secure connection|Առցանց · պաշտպանված կապ
Введите адрес сервера и порт|Enter the server address and port|Մուտքագրեք սերվերի հասցեն և պորտը
В сборке отсутствуют параметры сервера|Server settings are missing from this build|Այս հավաքում բացակայում են սերվերի պարամետրերը
Не найден ключ компьютера|Computer key not found|Համակարգչի բանալին չի գտնվել
Имя компьютера: от 1 до 64 байт|Computer name: 1–64 bytes|Համակարգչի անունը՝ 1–64 բայթ
Подключение уже работает|Already connected|Միացումն արդեն աշխատում է
Нет соединения с сервером|Not connected to server|Սերվերի հետ կապ չկա
Сервер не прислал сертификат|Server did not provide a certificate|Սերվերը վկայական չի ուղարկել
Сертификат сервера не соответствует этой сборке|Server certificate does not match this build|Սերվերի վկայականը չի համապատասխանում այս հավաքին
Срок действия сертификата истёк|Certificate has expired|Վկայականի ժամկետը լրացել է
Некорректная проверка устройства|Invalid device verification|Սարքի անվավեր ստուգում
Сервер не выдал адрес|Server did not assign an address|Սերվերը հասցե չի տրամադրել
Сервер выдал неверный идентификатор|Server assigned an invalid identifier|Սերվերը տրամադրել է անվավեր նույնացուցիչ
Обновите сервер Velmor до версии 0.4 или новее|Update Velmor server to version 0.4 or later|Թարմացրեք Velmor սերվերը մինչև 0.4 կամ ավելի նոր տարբերակ
Некорректный список сетей|Invalid network list|Ցանցերի անվավեր ցուցակ
Некорректный список компьютеров|Invalid computer list|Համակարգիչների անվավեր ցուցակ
Некорректный ответ|Invalid response|Անվավեր պատասխան
Неизвестное сообщение сервера|Unknown server message|Սերվերի անհայտ հաղորդագրություն
Некорректный ответ сервера|Invalid server response|Սերվերի անվավեր պատասխան
Служба Velmor не запущена. Переустановите клиент или запустите службу VelmorClient.|Velmor service is not running. Reinstall the client or start the VelmorClient service.|Velmor ծառայությունը գործարկված չէ։ Վերատեղադրեք հաճախորդը կամ գործարկեք VelmorClient ծառայությունը։
Программа уже запущена в другом сеансе Windows.|The application is already running in another Windows session.|Ծրագիրն արդեն գործարկված է Windows-ի մեկ այլ նիստում։
Это устройство уже подключено|This device is already connected|Այս սարքն արդեն միացված է
Закончились виртуальные IP|No virtual IP addresses available|Վիրտուալ IP հասցեները սպառվել են
Некорректные данные устройства|Invalid device data|Սարքի անվավեր տվյալներ
Эта сборка клиента не подходит к серверу|This client build is incompatible with the server|Հաճախորդի այս հավաքը համատեղելի չէ սերվերի հետ
Не подтверждена подлинность устройства|Device authentication failed|Սարքի իսկությունը չի հաստատվել
Слишком много операций. Подождите минуту.|Too many operations. Wait a minute.|Չափազանց շատ գործողություններ։ Սպասեք մեկ րոպե։
Готово|Done|Պատրաստ է
Устройство не найдено|Device not found|Սարքը չի գտնվել
Название: 1–64 байта; пароль: 8–128 байт|Name: 1–64 bytes; password: 8–128 bytes|Անուն՝ 1–64 բայթ, գաղտնաբառ՝ 8–128 բայթ
Не более 64 сетей на устройстве|Maximum 64 networks per device|Մեկ սարքում առավելագույնը 64 ցանց
Сеть с таким названием уже существует|A network with this name already exists|Այս անունով ցանց արդեն գոյություն ունի
Достигнут лимит сетей на сервере|Server network limit reached|Սերվերում ցանցերի սահմանաչափը սպառված է
Сеть не найдена|Network not found|Ցանցը չի գտնվել
Неверный пароль сети|Incorrect network password|Ցանցի սխալ գաղտնաբառ
Вы уже участник этой сети|You are already a member of this network|Դուք արդեն այս ցանցի մասնակից եք
В сети уже 150 компьютеров|This network already has 150 computers|Ցանցում արդեն 150 համակարգիչ կա
Владелец должен удалить сеть или передать владение|The owner must delete the network or transfer ownership|Սեփականատերը պետք է ջնջի ցանցը կամ փոխանցի սեփականությունը
Недостаточно прав администратора сети|Insufficient network administrator permissions|Ցանցի ադմինիստրատորի իրավունքները բավարար չեն
Некорректное название|Invalid name|Անվավեր անուն
Название уже занято|This name is already taken|Այս անունն արդեն զբաղված է
Пароль: 8–128 байт|Password: 8–128 bytes|Գաղտնաբառ՝ 8–128 բայթ
Компьютер не найден в сети|Computer not found in network|Համակարգիչը ցանցում չի գտնվել
Передать владение может только владелец|Only the owner can transfer ownership|Սեփականությունը կարող է փոխանցել միայն սեփականատերը
Вы уже владелец|You are already the owner|Դուք արդեն սեփականատերն եք
Нельзя изменить права или удалить владельца|Cannot change permissions or remove the owner|Հնարավոր չէ փոխել սեփականատիրոջ իրավունքները կամ հեռացնել նրան
Выберите другой компьютер|Select another computer|Ընտրեք այլ համակարգիչ
Неизвестная операция|Unknown operation|Անհայտ գործողություն
Не удалось сохранить изменения: |Could not save changes: |Չհաջողվեց պահպանել փոփոխությունները՝ 

Использовать прокси-сервер|Use a proxy server|Օգտագործել պրոքսի սերվեր
Тип прокси|Proxy type|Պրոքսիի տեսակը
Адрес прокси|Proxy address|Պրոքսիի հասցեն
Порт|Port|Պորտ
Логин|Username|Օգտանուն
Пароль|Password|Գաղտնաբառ
Некорректные параметры прокси|Invalid proxy settings|Պրոքսիի անվավեր կարգավորումներ
Прокси отклонил соединение|Proxy rejected the connection|Պրոքսին մերժեց միացումը
Ошибка авторизации прокси|Proxy authentication failed|Պրոքսիի նույնականացման սխալ
Не удалось расшифровать пароль прокси|Could not decrypt proxy password|Չհաջողվեց վերծանել պրոքսիի գաղտնաբառը
Частная виртуальная сеть с постоянными IP.|Private virtual network with permanent IP addresses.|Մասնավոր վիրտուալ ցանց՝ մշտական IP հասցեներով։
Сквозное шифрование. Прямые соединения с резервом через сервер.|End-to-end encryption. Direct connections with server relay fallback.|Ծայրից ծայր գաղտնագրում։ Ուղիղ միացումներ՝ սերվերի միջոցով պահուստային փոխանցմամբ։
Служба поддерживает VPN без открытого окна.|The service keeps the VPN running when the window is closed.|Ծառայությունը պահում է VPN-ը միացված՝ նույնիսկ երբ պատուհանը փակ է։
Закрытие окна сворачивает программу в трей.|Closing the window minimizes the application to the system tray.|Պատուհանը փակելիս ծրագիրը թաքնվում է համակարգային սկուտեղում։
Не использовать прокси для локальных адресов|Bypass proxy for local addresses|Չօգտագործել պրոքսի տեղային հասցեների համար
Удалить сеть может только владелец|Only the owner can delete the network|Ցանցը կարող է ջնջել միայն սեփականատերը
Неизвестный протокол подключения|Unknown connection protocol|Միացման անհայտ արձանագրություն
Прокси доступен только в режимах TCP/UDP и TCP|Proxy is available only in TCP/UDP and TCP modes|Պրոքսին հասանելի է միայն TCP/UDP և TCP ռեժիմներում
Общие|General|Ընդհանուր
Подключение|Connection|Միացում
Обновления|Updates|Թարմացումներ
Протокол|Protocol|Արձանագրություն
TCP/UDP (автоматически)|TCP/UDP (automatic)|TCP/UDP (ավտոմատ)
Только TCP|TCP only|Միայն TCP
Только UDP|UDP only|Միայն UDP
Автоматически: TCP → UDP → GRE. GRE используется последним и сохраняет шифрование.|Automatic: TCP → UDP → GRE. GRE is the last fallback and remains encrypted.|Ավտոմատ՝ TCP → UDP → GRE։ GRE-ն օգտագործվում է վերջինը և պահպանում է գաղտնագրումը։
Для UDP и GRE нужен сервер Velmor 0.7.0 или новее. Прокси работает только через TCP.|UDP and GRE require Velmor server 0.7.0 or later. Proxy connections use TCP only.|UDP-ի և GRE-ի համար անհրաժեշտ է Velmor 0.7.0 կամ ավելի նոր սերվեր։ Պրոքսին աշխատում է միայն TCP-ով։
Язык применяется сразу, без перезапуска VPN.|Language changes apply immediately without restarting the VPN.|Լեզուն կիրառվում է անմիջապես՝ առանց VPN-ի վերագործարկման։
Обновления устанавливаются после пяти минут без пользовательского VPN-трафика.|Updates install after five minutes without user VPN traffic.|Թարմացումները տեղադրվում են օգտատիրոջ VPN երթևեկության բացակայության հինգ րոպե անց։
Имя отображается другим участникам ваших сетей.|This name is shown to other members of your networks.|Անունը ցուցադրվում է ձեր ցանցերի մյուս մասնակիցներին։
Сохранить|Save|Պահպանել
Проверить обновления…|Check for updates…|Ստուգել թարմացումները…
Проверка обновлений уже выполняется.|An update check is already in progress.|Թարմացումների ստուգումն արդեն ընթացքում է։

Доступна версия %s. Обновить сейчас? На время установки VPN отключится, затем программа запустится автоматически.|Version %s is available. Update now? The VPN will disconnect during installation, then the application will restart automatically.|Հասանելի է %s տարբերակը։ Թարմացնե՞լ հիմա։ Տեղադրման ընթացքում VPN-ը կանջատվի, այնուհետև ծրագիրն ինքնաբերաբար կգործարկվի։
Установлена актуальная версия Velmor.|Velmor is up to date.|Տեղադրված է Velmor-ի վերջին տարբերակը։
Не удалось проверить или загрузить обновление. Проверьте подключение и настройки прокси, затем повторите попытку.|Could not check for or download an update. Check your connection and proxy settings, then try again.|Չհաջողվեց ստուգել կամ ներբեռնել թարմացումը։ Ստուգեք միացումը և պրոքսիի կարգավորումները, ապա կրկին փորձեք։
Не удалось запустить установщик обновления.|Could not start the update installer.|Չհաջողվեց գործարկել թարմացման տեղադրիչը։
Не удалось установить обновление. Возможно, другая установка уже выполняется.|Could not install the update. Another installation may already be running.|Չհաջողվեց տեղադրել թարմացումը։ Հնարավոր է՝ մեկ այլ տեղադրում արդեն ընթացքում է։
Клонированный компьютер|Cloned computer|Կլոնավորված համակարգիչ
После клонирования Windows получите отдельный IP для этого компьютера. В сети нужно будет вступить заново.|After cloning Windows, obtain a separate IP for this computer. You will need to rejoin your networks.|Windows-ը կլոնավորելուց հետո ստացեք առանձին IP այս համակարգչի համար։ Ցանցերին պետք է նորից միանալ։
Получить новый IP…|Get a new IP…|Ստանալ նոր IP…
Получить новый IP для этого компьютера? VPN временно отключится. Этот компьютер будет зарегистрирован как новый: в сети потребуется вступить заново, права владельца и администратора не перенесутся. Исходный ПК сохранит свой IP, сети и права. Несохранённые настройки не будут применены.|Get a new IP for this computer? The VPN will disconnect temporarily. This computer will be registered as a new device: you must rejoin your networks, and owner and administrator rights will not transfer. The original PC will keep its IP, networks and rights. Unsaved settings will not be applied.|Ստանա՞լ նոր IP այս համակարգչի համար։ VPN-ը ժամանակավորապես կանջատվի։ Այս համակարգիչը կգրանցվի որպես նոր սարք՝ ցանցերին պետք է նորից միանալ, սեփականատիրոջ և ադմինիստրատորի իրավունքները չեն փոխանցվի։ Սկզբնական համակարգիչը կպահպանի իր IP-ն, ցանցերը և իրավունքները։ Չպահպանված կարգավորումները չեն կիրառվի։
Получение нового IP…|Preparing a new IP…|Նոր IP-ի ստացում…
Не удалось подготовить новый IP. Проверьте состояние службы Velmor и повторите попытку.|Could not prepare a new IP. Check the Velmor service and try again.|Չհաջողվեց պատրաստել նոր IP։ Ստուգեք Velmor ծառայության վիճակը և կրկին փորձեք։
Компьютер подготовлен для нового IP. Адрес появится после подключения к серверу. Если VPN выключен, включите его. В сети нужно вступить заново.|This computer is ready for a new IP. The address will appear after connecting to the server. If the VPN is off, turn it on. You must rejoin your networks.|Համակարգիչը պատրաստ է նոր IP-ի համար։ Հասցեն կհայտնվի սերվերին միանալուց հետո։ Եթե VPN-ն անջատված է, միացրեք այն։ Ցանցերին պետք է նորից միանալ։
Для связи с другими компьютерами создайте сеть или присоединитесь к существующей.|To connect with other computers, create a network or join an existing one.|Այլ համակարգիչների հետ կապվելու համար ստեղծեք ցանց կամ միացեք գոյություն ունեցողին։
Настройка сервера|Server setup|Սերվերի կարգավորում
IP или домен сервера|Server IP or domain|Սերվերի IP կամ դոմեն
Порт сервера|Server port|Սերվերի պորտ
Введите IP/домен и порт сервера|Enter a server IP/domain and port|Մուտքագրեք սերվերի IP/դոմենը և պորտը
Некорректный адрес сервера|Invalid server address|Սերվերի անվավեր հասցե
Порт сервера должен быть числом от 1 до 65535|Server port must be a number from 1 to 65535|Սերվերի պորտը պետք է լինի 1-ից 65535 թիվ
)catalogue";

}  // namespace

// The view points into a static constant and stays valid for the program's whole run. Parse copies
// each field into its own std::string, and Shipped parses this text once on first use.
std::string_view ShippedCatalogueText() { return kCatalogueText; }

}  // namespace velmor::localize
