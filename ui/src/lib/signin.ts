// The sign-in card's address test: something, an at sign, something, a point and at least two
// further characters, none of them blanks or at signs. Points count as such characters, so
// "a@b.c.d" passes; the mail server has the last word anyway.
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;

export const isPlausibleEmail = (text: string): boolean => EMAIL.test(text);

export const EXAMPLE_EMAIL = 'name@kanzlei.de';
