<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>StatusStrip</name>
    <message numerus="yes">
        <source>%1 of %Ln files done</source>
        <translation>
            <numerusform>%1 of %Ln file done</numerusform>
            <numerusform>%1 of %Ln files done</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln files done</source>
        <translation>
            <numerusform>%Ln file done</numerusform>
            <numerusform>%Ln files done</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Window</name>
    <message numerus="yes">
        <source>%Ln folders could not be entered</source>
        <translation>
            <numerusform>%Ln folder could not be entered</numerusform>
            <numerusform>%Ln folders could not be entered</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>It holds %Ln files, %1 in all.</source>
        <translation>
            <numerusform>It holds %Ln file, %1 in all.</numerusform>
            <numerusform>It holds %Ln files, %1 in all.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Decrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them are encrypted and will be rewritten in place.</source>
        <translation>
            <numerusform>Decrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them is encrypted and will be rewritten in place.</numerusform>
            <numerusform>Decrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them are encrypted and will be rewritten in place.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Encrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them will be rewritten in place, encrypted. Without the password they cannot be restored.</source>
        <translation>
            <numerusform>Encrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them will be rewritten in place, encrypted. Without the password it cannot be restored.</numerusform>
            <numerusform>Encrypt the files in this folder and in all its sub-folders?

%1

%2 %Ln of them will be rewritten in place, encrypted. Without the password they cannot be restored.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln files will be left as they are, in the clear (%1):</source>
        <translation>
            <numerusform>%Ln file will be left as it is, in the clear (%1):</numerusform>
            <numerusform>%Ln files will be left as they are, in the clear (%1):</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln under another password</source>
        <translation>
            <numerusform>%Ln under another password</numerusform>
            <numerusform>%Ln under another password</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln not encrypted</source>
        <translation>
            <numerusform>%Ln not encrypted</numerusform>
            <numerusform>%Ln not encrypted</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Test is done: %Ln files are encrypted under this password.</source>
        <translation>
            <numerusform>Test is done: %Ln file is encrypted under this password.</numerusform>
            <numerusform>Test is done: %Ln files are encrypted under this password.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Test ended early: %Ln files are encrypted under this password.</source>
        <translation>
            <numerusform>Test ended early: %Ln file is encrypted under this password.</numerusform>
            <numerusform>Test ended early: %Ln files are encrypted under this password.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln could not be decrypted</source>
        <translation>
            <numerusform>%Ln could not be decrypted</numerusform>
            <numerusform>%Ln could not be decrypted</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Decrypt is done: %Ln files were decrypted.</source>
        <translation>
            <numerusform>Decrypt is done: %Ln file was decrypted.</numerusform>
            <numerusform>Decrypt is done: %Ln files were decrypted.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Decrypt ended early: %Ln files were decrypted.</source>
        <translation>
            <numerusform>Decrypt ended early: %Ln file was decrypted.</numerusform>
            <numerusform>Decrypt ended early: %Ln files were decrypted.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Encrypt is done: %Ln files were left unencrypted:</source>
        <translation>
            <numerusform>Encrypt is done: %Ln file was left unencrypted:</numerusform>
            <numerusform>Encrypt is done: %Ln files were left unencrypted:</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Encrypt ended early: %Ln files were left unencrypted:</source>
        <translation>
            <numerusform>Encrypt ended early: %Ln file was left unencrypted:</numerusform>
            <numerusform>Encrypt ended early: %Ln files were left unencrypted:</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%Ln files below %1 were left by a command that was cut short, and the log says why they cannot be finished safely:%2

</source>
        <translation>
            <numerusform>%Ln file below %1 was left by a command that was cut short, and the log says why it cannot be finished safely:%2

</numerusform>
            <numerusform>%Ln files below %1 were left by a command that was cut short, and the log says why they cannot be finished safely:%2

</numerusform>
        </translation>
    </message>
</context>
</TS>
