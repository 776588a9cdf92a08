<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>ClearReason</name>
    <message>
        <source>read-only</source>
        <translation>schreibgeschützt</translation>
    </message>
    <message>
        <source>held by another program</source>
        <translation>von einem anderen Programm belegt</translation>
    </message>
    <message>
        <source>never opened (links and special files)</source>
        <translation>nie geöffnet (Verknüpfungen und Spezialdateien)</translation>
    </message>
    <message>
        <source>too large</source>
        <translation>zu groß</translation>
    </message>
    <message>
        <source>needing recovery</source>
        <translation>wiederherzustellen</translation>
    </message>
    <message>
        <source>changed by another program meanwhile</source>
        <translation>inzwischen von einem anderen Programm geändert</translation>
    </message>
    <message>
        <source>in a folder where no record could be made</source>
        <translation>in einem Ordner, in dem keine Wiederherstellungsdatei angelegt werden konnte</translation>
    </message>
    <message>
        <source>not opened for another reason</source>
        <translation>aus einem anderen Grund nicht geöffnet</translation>
    </message>
    <message>
        <source>not a container</source>
        <translation>kein Container</translation>
    </message>
    <message>
        <source>not readable</source>
        <translation>nicht lesbar</translation>
    </message>
    <message>
        <source>with links outside the folder</source>
        <translation>mit harten Verknüpfungen außerhalb des Ordners</translation>
    </message>
    <message>
        <source>too large for the memory available</source>
        <translation>zu groß für den verfügbaren Speicher</translation>
    </message>
    <message>
        <source>not reached: the command was stopped</source>
        <translation>nicht erreicht: der Befehl wurde angehalten</translation>
    </message>
</context>
<context>
    <name>FolderCommands</name>
    <message>
        <source>Encrypt folder</source>
        <translation>Ordner verschlüsseln</translation>
    </message>
    <message>
        <source>Decrypt folder</source>
        <translation>Ordner entschlüsseln</translation>
    </message>
    <message>
        <source>Test folder</source>
        <translation>Ordner prüfen</translation>
    </message>
</context>
<context>
    <name>PasswordRule</name>
    <message>
        <source>a password must be UTF-8 text</source>
        <translation>ein Passwort muss UTF-8-Text sein</translation>
    </message>
    <message>
        <source>a password cannot hold a line break</source>
        <translation>ein Passwort darf keinen Zeilenumbruch enthalten</translation>
    </message>
    <message>
        <source>a password cannot hold a tab</source>
        <translation>ein Passwort darf keinen Tabulator enthalten</translation>
    </message>
    <message>
        <source>a password cannot hold control characters</source>
        <translation>ein Passwort darf keine Steuerzeichen enthalten</translation>
    </message>
</context>
<context>
    <name>StatusStrip</name>
    <message>
        <source>MiB</source>
        <translation>MiB</translation>
    </message>
    <message>
        <source>KiB</source>
        <translation>KiB</translation>
    </message>
    <message>
        <source>reading %1 of %2</source>
        <translation>lese %1 von %2</translation>
    </message>
    <message>
        <source>checking %1</source>
        <translation>prüfe %1</translation>
    </message>
    <message>
        <source>enciphering %1</source>
        <translation>verschlüssele %1</translation>
    </message>
    <message>
        <source>deciphering %1</source>
        <translation>entschlüssele %1</translation>
    </message>
    <message>
        <source>writing to disk</source>
        <translation>schreibe auf die Platte</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Stopp</translation>
    </message>
    <message>
        <source>Closing after this file</source>
        <translation>Wird nach dieser Datei geschlossen</translation>
    </message>
    <message>
        <source>Stopping after this file</source>
        <translation>Hält nach dieser Datei an</translation>
    </message>
    <message>
        <source>Counting the files</source>
        <translation>Dateien werden gezählt</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>Fortschritt</translation>
    </message>
    <message>
        <source>checking %1 of %2</source>
        <translation>prüfe %1 von %2</translation>
    </message>
    <message>
        <source>enciphering %1 of %2</source>
        <translation>verschlüssele %1 von %2</translation>
    </message>
    <message>
        <source>deciphering %1 of %2</source>
        <translation>entschlüssele %1 von %2</translation>
    </message>
    <message>
        <source>about %1 s left</source>
        <translation>noch etwa %1 s</translation>
    </message>
    <message>
        <source>about %1 min left</source>
        <translation>noch etwa %1 min</translation>
    </message>
    <message>
        <source>about %1 h left</source>
        <translation>noch etwa %1 h</translation>
    </message>
    <message numerus="yes">
        <source>%1 of %Ln files done</source>
        <translation>
            <numerusform>%1 von %Ln Datei fertig</numerusform>
            <numerusform>%1 von %Ln Dateien fertig</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln files done</source>
        <translation>
            <numerusform>%Ln Datei fertig</numerusform>
            <numerusform>%Ln Dateien fertig</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>%1 von %2</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
</context>
<context>
    <name>TAA_Main</name>
    <message>
        <source>&amp;Password</source>
        <translation>&amp;Passwort</translation>
    </message>
    <message>
        <source>&amp;Encrypt</source>
        <translation>&amp;Verschlüsseln</translation>
    </message>
    <message>
        <source>&amp;Decrypt</source>
        <translation>E&amp;ntschlüsseln</translation>
    </message>
    <message>
        <source>&amp;Test</source>
        <translation>P&amp;rüfen</translation>
    </message>
    <message>
        <source>&amp;Save Log...</source>
        <translation>Protokoll &amp;speichern...</translation>
    </message>
    <message>
        <source>&amp;About VEK Encrypt</source>
        <translation>&amp;Über VEK Encrypt</translation>
    </message>
    <message>
        <source>Save Log</source>
        <translation>Protokoll speichern</translation>
    </message>
    <message>
        <source>Text files (*.txt);;All files (*)</source>
        <translation>Textdateien (*.txt);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>The log could not be saved to %1.

Reason: %2</source>
        <translation>Das Protokoll konnte nicht in %1 gespeichert werden.

Grund: %2</translation>
    </message>
    <message>
        <source>About VEK Encrypt</source>
        <translation>Über VEK Encrypt</translation>
    </message>
    <message>
        <source>&lt;p&gt;&lt;b&gt;VEK Encrypt %1&lt;/b&gt;&lt;/p&gt;&lt;p&gt;Encrypts, decrypts and tests every file below a folder with one password.&lt;/p&gt;&lt;p&gt;Copyright (c) 2026 The VEK Encrypt developers.&lt;br&gt;Published under the MIT licence.&lt;/p&gt;&lt;p&gt;The manual: &lt;tt&gt;man vekcrypt&lt;/tt&gt;, for the command line.&lt;br&gt;The README and the licence: &lt;tt&gt;/usr/share/doc/vekencrypt&lt;/tt&gt;.&lt;/p&gt;</source>
        <translation>&lt;p&gt;&lt;b&gt;VEK Encrypt %1&lt;/b&gt;&lt;/p&gt;&lt;p&gt;Verschlüsselt, entschlüsselt und prüft jede Datei unterhalb eines Ordners mit einem Passwort.&lt;/p&gt;&lt;p&gt;Copyright (c) 2026 The VEK Encrypt developers.&lt;br&gt;Veröffentlicht unter der MIT-Lizenz.&lt;/p&gt;&lt;p&gt;Das Handbuch: &lt;tt&gt;man vekcrypt&lt;/tt&gt;, für die Befehlszeile.&lt;br&gt;Die README und die Lizenz: &lt;tt&gt;/usr/share/doc/vekencrypt&lt;/tt&gt;.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>Protokoll</translation>
    </message>
</context>
<context>
    <name>TForm2</name>
    <message>
        <source>Enter Password</source>
        <translation>Passwort eingeben</translation>
    </message>
    <message>
        <source>Verify Password</source>
        <translation>Passwort bestätigen</translation>
    </message>
    <message>
        <source>Show Password</source>
        <translation>Passwort anzeigen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>A password is set; type a new one to change it</source>
        <translation>Ein Passwort ist gesetzt; zum Ändern ein neues eingeben</translation>
    </message>
    <message>
        <source>No password is set yet</source>
        <translation>Noch kein Passwort gesetzt</translation>
    </message>
</context>
<context>
    <name>Window</name>
    <message numerus="yes">
        <source>%Ln folders could not be entered</source>
        <translation>
            <numerusform>%Ln Ordner war nicht zugänglich</numerusform>
            <numerusform>%Ln Ordner waren nicht zugänglich</numerusform>
        </translation>
    </message>
    <message>
        <source>and %1 more</source>
        <translation>und %1 weitere</translation>
    </message>
    <message numerus="yes">
        <source>It holds %Ln files, %1 in all.</source>
        <translation>
            <numerusform>Er enthält %Ln Datei, insgesamt %1.</numerusform>
            <numerusform>Er enthält %Ln Dateien, insgesamt %1.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Decrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them are encrypted and will be rewritten in place.</source>
        <translation>
            <numerusform>Die Dateien in diesem Ordner und in allen seinen Unterordnern entschlüsseln?

%1

%2 %Ln davon ist verschlüsselt und wird an Ort und Stelle neu geschrieben.</numerusform>
            <numerusform>Die Dateien in diesem Ordner und in allen seinen Unterordnern entschlüsseln?

%1

%2 %Ln davon sind verschlüsselt und werden an Ort und Stelle neu geschrieben.</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Decrypt</source>
        <translation>E&amp;ntschlüsseln</translation>
    </message>
    <message numerus="yes">
        <source>Encrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them will be rewritten in place, encrypted. Without the password they cannot be restored.</source>
        <translation>
            <numerusform>Die Dateien in diesem Ordner und in allen seinen Unterordnern verschlüsseln?

%1

%2 %Ln davon wird an Ort und Stelle verschlüsselt neu geschrieben. Ohne das Passwort lässt sie sich nicht wiederherstellen.</numerusform>
            <numerusform>Die Dateien in diesem Ordner und in allen seinen Unterordnern verschlüsseln?

%1

%2 %Ln davon werden an Ort und Stelle verschlüsselt neu geschrieben. Ohne das Passwort lassen sie sich nicht wiederherstellen.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln files will be left as they are, in the clear (%1):</source>
        <translation>
            <numerusform>%Ln Datei bleibt, wie sie ist, unverschlüsselt (%1):</numerusform>
            <numerusform>%Ln Dateien bleiben, wie sie sind, unverschlüsselt (%1):</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Encrypt</source>
        <translation>&amp;Verschlüsseln</translation>
    </message>
    <message numerus="yes">
        <source>%Ln under another password</source>
        <translation>
            <numerusform>%Ln unter einem anderen Passwort</numerusform>
            <numerusform>%Ln unter einem anderen Passwort</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln not encrypted</source>
        <translation>
            <numerusform>%Ln nicht verschlüsselt</numerusform>
            <numerusform>%Ln nicht verschlüsselt</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Test is done: %Ln files are encrypted under this password.</source>
        <translation>
            <numerusform>Testen beendet: %Ln Datei ist unter diesem Passwort verschlüsselt.</numerusform>
            <numerusform>Testen beendet: %Ln Dateien sind unter diesem Passwort verschlüsselt.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Test ended early: %Ln files are encrypted under this password.</source>
        <translation>
            <numerusform>Testen endete vorzeitig: %Ln Datei ist unter diesem Passwort verschlüsselt.</numerusform>
            <numerusform>Testen endete vorzeitig: %Ln Dateien sind unter diesem Passwort verschlüsselt.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln could not be decrypted</source>
        <translation>
            <numerusform>%Ln ließ sich nicht entschlüsseln</numerusform>
            <numerusform>%Ln ließen sich nicht entschlüsseln</numerusform>
        </translation>
    </message>
    <message>
        <source>Left as they were: %1</source>
        <translation>Unverändert blieben: %1</translation>
    </message>
    <message numerus="yes">
        <source>Decrypt is done: %Ln files were decrypted.</source>
        <translation>
            <numerusform>Entschlüsseln beendet: %Ln Datei wurde entschlüsselt.</numerusform>
            <numerusform>Entschlüsseln beendet: %Ln Dateien wurden entschlüsselt.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Decrypt ended early: %Ln files were decrypted.</source>
        <translation>
            <numerusform>Entschlüsseln endete vorzeitig: %Ln Datei wurde entschlüsselt.</numerusform>
            <numerusform>Entschlüsseln endete vorzeitig: %Ln Dateien wurden entschlüsselt.</numerusform>
        </translation>
    </message>
    <message>
        <source>Encrypt is done: no file was left unencrypted.</source>
        <translation>Verschlüsseln beendet: keine Datei blieb unverschlüsselt.</translation>
    </message>
    <message>
        <source>Encrypt ended early.</source>
        <translation>Verschlüsseln endete vorzeitig.</translation>
    </message>
    <message numerus="yes">
        <source>Encrypt is done: %Ln files were left unencrypted:</source>
        <translation>
            <numerusform>Verschlüsseln beendet: %Ln Datei blieb unverschlüsselt:</numerusform>
            <numerusform>Verschlüsseln beendet: %Ln Dateien blieben unverschlüsselt:</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Encrypt ended early: %Ln files were left unencrypted:</source>
        <translation>
            <numerusform>Verschlüsseln endete vorzeitig: %Ln Datei blieb unverschlüsselt:</numerusform>
            <numerusform>Verschlüsseln endete vorzeitig: %Ln Dateien blieben unverschlüsselt:</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 is the root of the file system or one of the system&apos;s own folders. VEK Encrypt leaves it alone: choose a folder of your own.</source>
        <translation>%1 ist die Wurzel des Dateisystems oder einer der Ordner des Systems selbst. VEK Encrypt lässt ihn unberührt: Wählen Sie einen eigenen Ordner.</translation>
    </message>
    <message>
        <source>The password could not be set; the previous one stays in force.

Reason: </source>
        <translation>Das Passwort konnte nicht gesetzt werden; das bisherige bleibt in Kraft.

Grund: </translation>
    </message>
    <message numerus="yes">
        <source>%Ln files below %1 were left by a command that was cut short, and the log says why they cannot be finished safely:%2

</source>
        <translation>
            <numerusform>%Ln Datei unter %1 blieb von einem abgebrochenen Befehl zurück, und das Protokoll sagt, warum sie sich nicht sicher fertigstellen lässt:%2

</numerusform>
            <numerusform>%Ln Dateien unter %1 blieben von einem abgebrochenen Befehl zurück, und das Protokoll sagt, warum sie sich nicht sicher fertigstellen lassen:%2

</numerusform>
        </translation>
    </message>
    <message>
        <source>Files need recovery</source>
        <translation>Dateien brauchen Wiederherstellung</translation>
    </message>
    <message>
        <source>Put each one&apos;s container back in its place? An edit made since is lost; the next Decrypt, under the password the container was made with, restores the plaintext.</source>
        <translation>Den Container jeder Datei an ihren Platz zurücklegen? Eine seither gemachte Änderung geht verloren; das nächste Entschlüsseln, mit dem Passwort, unter dem der Container entstand, stellt den Klartext wieder her.</translation>
    </message>
    <message>
        <source>&amp;Put Back</source>
        <translation>&amp;Zurücklegen</translation>
    </message>
    <message>
        <source>Keep these files as they are now and discard their records? Nothing can finish them afterwards.</source>
        <translation>Diese Dateien so lassen, wie sie jetzt sind, und ihre Wiederherstellungsdateien verwerfen? Danach kann nichts sie mehr fertigstellen.</translation>
    </message>
    <message>
        <source>&amp;Discard Records</source>
        <translation>Wiederherstellungsdateien &amp;verwerfen</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Kopieren</translation>
    </message>
    <message>
        <source>Select A&amp;ll</source>
        <translation>A&amp;lles auswählen</translation>
    </message>
    <message>
        <source>VEK Encrypt %1

Encrypts, decrypts and tests every file below a folder with one password.

Copyright (c) 2026 The VEK Encrypt developers.
Published under the MIT licence.

The manual for the command line: README.md, beside vekcrypt.exe.</source>
        <translation>VEK Encrypt %1

Verschlüsselt, entschlüsselt und testet jede Datei unter einem Ordner mit einem Passwort.

Copyright (c) 2026 The VEK Encrypt developers.
Veröffentlicht unter der MIT-Lizenz.

Das Handbuch für die Kommandozeile: README.md, neben vekcrypt.exe.</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>Protokoll</translation>
    </message>
</context>
</TS>
